// The translation unit that precompiles the test framework's header for the test programs.
