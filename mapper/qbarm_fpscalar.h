#pragma once
// Scalar floating point: conversions to and from integers, literals, fused
// multiply-add, selects, compares, loads and stores.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirFToInt(const qir_Oper* oper, uint32_t srcBytes, uint32_t dstBytes, bool isSigned, bool truncate, qbarm_MapperState* s);
uint32_t qbarm_MapQirIntToF(const qir_Oper* oper, uint32_t srcBytes, uint32_t dstBytes, bool isSigned, qbarm_MapperState* s);
uint32_t qbarm_MapQirFMergeCc(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s);
uint32_t qbarm_MapQirFFma(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s);
uint32_t qbarm_MapQirFMovLiteral(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s);
uint32_t qbarm_MapQirFStore(const qir_Oper* oper, uint32_t bytes, bool host, qbarm_MapperState* s);
uint32_t qbarm_MapQirFLoad(const qir_Oper* oper, uint32_t bytes, bool host, qbarm_MapperState* s);
uint32_t qbarm_MapQirFCmp(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirPFCmp(const qir_Oper* oper, qbarm_MapperState* s);
