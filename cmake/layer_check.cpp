// A program that calls nothing: linked with the objects of some of the
// library's layers, it builds only when they reference nothing above them.
int main() { return 0; }
