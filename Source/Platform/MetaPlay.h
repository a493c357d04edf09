// A player of stored metafiles: enhanced (EMF) and Windows (WMF, with or without the placeable
// header) record streams are played record by record onto a canvas, mapped into a target
// rectangle. Only bytes present are read: every count, offset and size is checked against the
// record and the data before use, and nothing is allocated beyond what the bytes can describe:
// a bitmap is decoded no larger than the output can show, and the images the object table holds
// stay within a byte budget (the record that would exceed it is refused with EMetafileError).
// Records the player does not know are skipped; a damaged stream stops with EMetafileError after
// the records before the damage were drawn.
#pragma once

#include "Canvas.h"
#include "SysUtils.h"

#include <QByteArray>
#include <QImage>
#include <QRectF>

#include <functional>
#include <optional>

KELVO_DECLARE_EXCEPTION(EMetafileError, Exception)

class QPainter;

enum class TMetafileKind { Enhanced, Windows };

struct TMetafileInfo {
    TMetafileKind Kind = TMetafileKind::Enhanced;
    // The picture's extent in the units its records map to the target: reference-device pixels
    // of an enhanced metafile, logical units of a Windows one.
    QRectF Bounds;
    // The picture's size in 0.01 mm (0 when the file does not say).
    QSizeF SizeHiMetric;
};

// What kind of metafile the bytes hold and its extent; nullopt when they hold none.
std::optional<TMetafileInfo> MetafileInfo(const QByteArray& Bytes);

// What playing cost: the most bytes of images held at once (the object table's patterns and
// the bitmap being decoded).
struct TMetafilePlayStats {
    qint64 PeakImageBytes = 0;
};

struct TMetafilePlayOptions {
    // Text records drawn as filled outlines in the text colour.
    bool TextAsPaths = false;
    // Called for every bitmap-transfer record with the source size and the scale (destination
    // pixels per source pixel, world transform included); its result becomes the stretch mode
    // of that record only. Unset: the metafile's own stretch mode applies.
    std::function<int(int SourceWidth, int SourceHeight, double Scale)> StretchModeFor;
    // Filled while playing when set.
    TMetafilePlayStats* Stats = nullptr;
};

// Plays the metafile into Target (device coordinates of the canvas). Raises EMetafileError for
// bytes that are no metafile or a damaged record stream.
void PlayMetafile(TCanvas& Canvas, const QByteArray& Bytes, const QRectF& Target,
                  const TMetafilePlayOptions& Options = {});
void PlayMetafile(QPainter& Painter, const QByteArray& Bytes, const QRectF& Target,
                  const TMetafilePlayOptions& Options = {});

// A device-independent bitmap (info header with colour table, then the bits) as an image; a
// null image for compressions the player does not decode. Raises EMetafileError when the sizes
// do not fit the bytes. PalColors: the colour table holds indices into Palette (greys without
// one, or beyond its end).
QImage DecodeDib(const uchar* Info, qint64 InfoSize, const uchar* Bits, qint64 BitsSize, bool PalColors = false,
                 const QList<QRgb>* Palette = nullptr);
