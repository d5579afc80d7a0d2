// The recogniser's child side, as the app runs it (`quillora --speech-recogniser FOLDER`), for
// tests that cannot start the whole app.
#include "quillora/recording/RecogniserProcess.h"

#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], quillora::recording::kRecogniserArgument) != 0) return 2;
    return quillora::recording::serveRecogniser(argv[2], STDIN_FILENO, STDOUT_FILENO);
}
