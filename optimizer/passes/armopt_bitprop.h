#pragma once
// Stage "bit_prop": removes extensions, masks and copies that change no bit that is known or
// that a reader depends on, from a forward analysis of known bits and a backward analysis of
// demanded bits over the linked armir.
struct armir_Region;

void armopt_BitProp(armir_Region* region);
