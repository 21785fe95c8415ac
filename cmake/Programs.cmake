# One block per program; each program's entry point is its *_main.cpp.
