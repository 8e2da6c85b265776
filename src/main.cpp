// The module's exported main: it takes nothing, does nothing and returns 0.
int main() { return 0; }
