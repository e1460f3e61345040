#include "app/entry.h"

int main(int argc, char** argv) {
    return ferrovane::app::main(argc, argv);
}
