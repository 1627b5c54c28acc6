#pragma once
// The host tree has no logger streams: its printer keeps the text of every flush in memory,
// one entry per flush, so tests read the writes exactly as a stream would get them. A printer
// opened on a stream of the tests' own (a capturing stream) writes into it instead. The
// printer's overflow stops the process through the fatal path, as the runtime's does.
#include <string>
#include <vector>

// Every flush since the last take, in order.
std::vector<std::string>& zt_PrinterWrites();
// The writes joined, and forgotten.
std::string zt_TakePrinterText();
