#pragma once
// Hexadecimal text helpers shared by the firmware text readers. Pure functions: any thread, no callbacks.

namespace zvhex {

/// Value of one hexadecimal digit (either case), or -1 for any other character.
inline int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace zvhex
