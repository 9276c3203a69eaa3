// Sleeps for the seconds of its first argument (60 without one); the tests start copies of it
// under driver-like names. Further arguments are ignored.

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    std::this_thread::sleep_for(std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60));
    return 0;
}
