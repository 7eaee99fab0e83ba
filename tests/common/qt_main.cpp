// main() of the test programs that need a QApplication: widgets are real, the platform offscreen.
#include <QApplication>
#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

int main(int argc, char** argv) {
    // As the program entry does: termination signals blocked in every thread from the start, and
    // taken in one place by the programs that install the termination handling.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
