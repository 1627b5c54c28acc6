#pragma once
// Start-up trampolines: the runtime entries that translated code reaches by PC-relative
// branches get a five-instruction stub inside the code cache (MOVZ/MOVK X3 with the
// routine's address, BR X3), and their macrocall table entries point at it.
//
// Each returns false, leaving the table entry unchanged, when the stub could not be
// installed.
bool qbarm_GenerateDispatchWithLinkStub();
bool qbarm_GenerateInvCmpFailStub();
bool qbarm_GenerateMacroFallbackStub();

inline constexpr unsigned kQbarmTrampolineBytes = 20;
