// Sleeps for the seconds of its first argument, fractions allowed (60 without one); the tests
// start copies of it under driver-like names. Further arguments are ignored.

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    std::this_thread::sleep_for(std::chrono::duration<double>(argc > 1 ? std::atof(argv[1]) : 60));
    return 0;
}
