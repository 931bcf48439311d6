// Placeholder until the parcel code lands.
