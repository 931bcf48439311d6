// Placeholder until the real program lands.
int main() { return 1; }
