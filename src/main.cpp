/*
 * Entry point: starts the application through run_app, which never returns.
 */
#include "run_app.hpp"

int main() {
    kesp::run_app();
}
