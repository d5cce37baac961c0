// The unit that carries a precompiled header: CMake builds the header with this target's flags.
