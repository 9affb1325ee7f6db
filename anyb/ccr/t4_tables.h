// t4_tables.h: the ITU-T T.4 code tables (run lengths, two-dimensional modes) for the
// T.4/T.6 encoder and decoder, and the decode tables built from them.
#ifndef ANYB_CCR_T4_TABLES_H
#define ANYB_CCR_T4_TABLES_H

#include <cstdint>

namespace kmx::ccr::t4 {

struct Code {
  uint16_t bits;  // the code, right-aligned
  uint8_t len;    // its length in bits
};

// Per colour: terminating codes 0..63 at [0..63], makeup codes 64..2560 at [64 + k - 1]
// for k = run / 64 (1..40; 1792 and up are shared by both colours).
struct RunCodes {
  Code term[64];
  Code makeup[40];
};
extern const RunCodes kWhite;
extern const RunCodes kBlack;

// Two-dimensional mode codes.
enum Mode : uint8_t { kPass, kHoriz, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3, kExt, kZeros, kModeCount };
extern const Code kModeCode[kModeCount - 2];  // P, H, V0, VR1..3, VL1..3

// Decode table entries. kind: kTerm terminating run, kMakeup makeup run, kBad no code
// starts here (EOL, extension or invalid: decided by the slow path).
enum Kind : uint8_t { kTerm = 0, kMakeup = 1, kBad = 2 };
struct RunEntry {
  uint16_t run;
  uint8_t len;
  uint8_t kind;
};
struct ModeEntry {
  uint8_t len;
  uint8_t mode;
};

constexpr int kWhiteBits = 12;  // white table index width
constexpr int kBlackBits = 13;  // black table index width
constexpr int kModeBits = 7;

// Decode tables, built once: white[4096], black[8192], mode[128].
const RunEntry* whiteTable();
const RunEntry* blackTable();
const ModeEntry* modeTable();

}  // namespace kmx::ccr::t4

#endif
