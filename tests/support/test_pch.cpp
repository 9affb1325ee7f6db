// test_pch.cpp: the one source of kmx_test_pch (cmake/KmxTargets.cmake), the target that builds
// the precompiled header the GoogleTest programs share. It holds no code of its own.
