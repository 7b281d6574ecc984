// The floor of "Quorvel -h": a program that prints the same text, its first
// argument on standard output and its second on standard error.

#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc && i <= 2; ++i)
        if (write(i, argv[i], strlen(argv[i])) < 0)
            return 1;
    return 0;
}
