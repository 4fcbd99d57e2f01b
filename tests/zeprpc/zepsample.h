// The sample values of the golden stub bytes (golden/stubs.txt), made by the
// rules peers/zep_ndr.py states and follows, and the golden file's lines.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/zepif.h"

// Fills values (stub-allocator blocks) with the sample of a request or a
// response; the response's status is 0x3000 + the procedure number.
void ZepSample(const ZepProcedure& proc, bool request, ZepValue* values);
LONG ZepSampleStatus(const ZepProcedure& proc);

// "request" and "response" bytes per procedure number, from the golden file.
struct ZepGolden {
    std::vector<uint8_t> request, response;
};
std::map<int, ZepGolden> ReadGolden(const std::string& path);
std::string HexOf(const std::vector<uint8_t>& bytes);

constexpr GUID kSampleInHandle = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kSampleOutHandle = {
    0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};
