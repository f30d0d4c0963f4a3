/*
 * Hands Run the arguments without the program name and returns its result.
 */
#include "Cli.h"

#include <iostream>

int main(int argc, char *argv[])
{
    return quorvex::cli::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
