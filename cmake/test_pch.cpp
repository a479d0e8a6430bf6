// The unit that builds the test programs' precompiled header (see qirova_test_pch).
