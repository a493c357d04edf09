// The tiled raster file ".rst": a header, every pyramid level with its grid, palette and tile
// table, then the coded tiles. Written in one pass (tables patched as tiles are written) and
// read lazily (header and tables at load, each tile decoded when first needed). Everything read
// is checked before use: grids against sizes and types, counts against their ranges, every
// (offset, size) against the stream, with 64-bit arithmetic. Also the whole-raster export to
// BMP, JPEG, TIFF, PNG and GIF files.
#pragma once
#include "Rasters.h"

#include <QByteArray>

class TStream;

inline const char kRasterFileTag[8] = {'K', 'E', 'L', 'V', 'O', 'R', 'S', 'T'};
inline constexpr int kRasterFileVersion = 1;
// More levels than a 1,000,000-pixel side can have.
inline constexpr int kMaxRasterLayers = 64;

// Writes the raster at the stream's position: kinds 2-6 as image files, any other as ".rst".
void WriteRaster(TRaster& raster, TStream& stream, TRasterFileKind kind, bool showProgress);
// The open and save dialogs' filter text.
QString RasterFileFilter();
QString RasterTileCompressionName(TRasterTileCompression compression);
QString RasterFileKindName(TRasterFileKind kind);

// The ".rst" branch of reading: header, layers and tile tables from the stream's position
// (just after the tag, which the caller has read); the raster's layers are replaced.
void ReadRasterFileHeader(TRaster& raster, TStream& stream, std::int64_t start, std::int64_t streamSize);
// Codes a loaded tile as its layer's compression says.
QByteArray EncodeRasterTile(TRasterCell& cell);
// Decodes coded bytes of a tile into its Data (allocated); ERasterError on damage.
void DecodeRasterTile(TRasterCell& cell, const QByteArray& coded);
