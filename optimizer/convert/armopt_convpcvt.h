#pragma once
// QIR to armir: packed float-to-integer `pcvt` (cvtps2dq, cvtpd2dq, cvtps2pi, cvtpd2pi and
// their truncating forms). The lanes are rounded with the current mode (the runtime keeps
// the host's loaded from the guest MXCSR) unless the format asks for truncation; a NaN or
// out-of-range lane gives x86's integer-indefinite value rather than the host's saturated
// one.
#include "ir/qir.h"
#include "optimizer/convert/armopt_convert.h"

// Converts one packed float-to-integer pcvt before `before`; gives the region up for a
// shape the front end does not emit. Gives back null (go on with the next live oper).
const qir_Oper* armopt_ConvertQirPcvtToInt(armopt_Converter* c, const qir_Oper* q, armir_Oper* before);
