// placeholder: the entry point is built with the settings work.
int main() { return 0; }
