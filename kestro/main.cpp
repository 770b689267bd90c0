// Entry point of the kestro program.
int main() { return 0; }
