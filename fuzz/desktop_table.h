// What the dBASE and Paradox table fuzzers share: the input written as a table file of the given
// extension and read through a desktop table, every field of every record as text.
#pragma once
#include "DatabaseUnits.h"
#include "DesktopTables.h"
#include "UnitSteps.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace desktoptablefuzz {

inline QString& tableFile()
{
    static QString name;
    return name;
}

inline void initialize(int* argc, char*** argv, const char* extension)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    static TUnitSteps units;
    RegisterDatabaseUnits(units);
    units.InitializeUnits();
    static QTemporaryDir dir;
    if (!dir.isValid())
        std::abort();
    tableFile() = dir.filePath(QStringLiteral("table.") + QLatin1String(extension));
}

// The little-endian number of Width bytes at Offset.
inline uint64_t field(const uint8_t* data, size_t offset, size_t width)
{
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;)
        v = v << 8 | data[offset + i];
    return v;
}

// Reads the input as a table; a read-only table must refuse edits. Bad data must end in an
// exception of the library's family.
inline void read(const uint8_t* data, size_t size)
{
    {
        QFile file(tableFile());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    TDesktopTable table;
    table.FileName = tableFile();
    table.ReadOnly = true;
    try {
        table.Open();
        for (table.First(); !table.Eof(); table.Next())
            for (int i = 0; i < table.FieldCount(); ++i)
                (void)table.Fields(i)->AsString();
    } catch (const Exception&) {
        return;
    }
    if (table.CanModify())
        std::abort();
}

} // namespace desktoptablefuzz
