// The floor of the client's benchmark: linked against exactly the shared
// libraries of kestrad_cli, it only returns from main. Its run time is what
// loading and initialising those libraries costs.
int main() { return 0; }
