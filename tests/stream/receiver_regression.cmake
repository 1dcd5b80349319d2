# Inputs found by the receiver fuzz target, replayed through the reader and the assembler.
tovex_add_test(NAME receiver_regression_test SOURCES receiver_regression_test.cpp LIBS tovexlink_core LABELS unit)
