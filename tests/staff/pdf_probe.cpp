// The documents tests' PDF reader, built into this program too.
#include "documents/pdf_probe.cpp"
