// The system's ANSI code page: the 8-bit encoding of texts in streams and files written on
// Windows. A process setting; Windows-1251 by default. Every byte value round-trips:
// bytes the code page leaves undefined map to the C1 control character of the same value.
// A character outside the page narrows to '?'.
#pragma once
#include <QByteArray>
#include <QString>

// Selects the code page (1251 or 1252); raises EConvertError for any other.
void SetAnsiCodePage(int codePage);
int AnsiCodePage();

QByteArray ToAnsi(const QString& text);
// The same bytes, one per UTF-16 unit of text, into out (text.size() of them).
void ToAnsi(const QString& text, char* out);
QString FromAnsi(const char* data, qsizetype size);
inline QString FromAnsi(const QByteArray& bytes) { return FromAnsi(bytes.constData(), bytes.size()); }

// The Unicode character of one ANSI byte, and the byte of a character ('?' when unmapped).
char16_t AnsiToChar(unsigned char byte);
unsigned char CharToAnsi(char16_t ch);
