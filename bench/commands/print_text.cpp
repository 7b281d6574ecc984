// The floor of "Quorvel -h": a C++ program, as Quorvel is, that prints the
// same text with the standard streams: its first argument on standard output
// and its second on standard error.

#include <iostream>

int main(int argc, char** argv)
{
    if (argc > 1)
        std::cout << argv[1] << std::flush;
    if (argc > 2)
        std::cerr << argv[2] << std::flush;
    return std::cout && std::cerr ? 0 : 1;
}
