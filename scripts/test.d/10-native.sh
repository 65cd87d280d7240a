# Native build with warnings as errors, every GoogleTest suite.
cmake --workflow --preset ci
