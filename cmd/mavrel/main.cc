// Process entry: parses the command line and runs the runtime.
int main() { return 0; }
