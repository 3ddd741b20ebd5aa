// The owner of the test units' precompiled header (cmake/orv.cmake); never run.
