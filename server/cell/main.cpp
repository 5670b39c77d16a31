/*
 * Entry point: runs the shared vorn_main start-up with cellapp as the application.
 */
#include "cell/cellapp.h"
#include "server/app/vorn_main.h"

int main(int argc, char** argv) { return vorn::vorn_main<vorn::cellapp>(argc, argv); }
