// placeholder: built with the mzXML input work.
int main() { return 0; }
