#pragma once

namespace ferrovane::app {

// The process entry: service mode when systemd started us, else one command.
int main(int argc, char** argv);

}  // namespace ferrovane::app
