// The entry of the link checks of src/CMakeLists.txt: each links one library whole, with only the
// libraries it declares, and is never run.
int main() { return 0; }
