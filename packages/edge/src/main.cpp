/*
 * Hands the command line to process_entry and exits with its result.
 */
#include "app.hpp"

int main(int argc, char** argv) { return ombrix::process_entry(argc, argv); }
