// Base class for a service object that lives in this process.
#pragma once

#include "IBinder.h"
#include "String16.h"

namespace ipc {

class LocalBinder : public IBinder {
  public:
    const String16& descriptor() const { return descriptor_; }

    // In-process call: answers INTERFACE_QUERY_CODE from the descriptor and
    // passes everything else to onTransaction.
    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags = 0) final;
    LocalBinder* localBinder() final { return this; }

  protected:
    // The descriptor may be empty.
    explicit LocalBinder(String16 descriptor) : descriptor_(std::move(descriptor)) {}

    // The service's handler. Runs on the thread of the caller's connection,
    // so calls from different clients may run at the same time. Return OK
    // with the reply written, or an error status (the reply is then dropped).
    virtual status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) = 0;

  private:
    const String16 descriptor_;
};

}  // namespace ipc
