// The PDF archiving record of an audit-dossier archive: one A4 document that names the archive,
// carries its SHA3-512 digest and lists every entry stored in it, for the user to sign.
//
// The record is drawn by our own two-pass layout (pagination first, so that every page knows the
// page count) with the DejaVu Sans fonts that the program carries, falling back to a font of the
// system for a character they lack; every value is drawn as plain text, and a character that no
// font can draw is shown as its code point ("<U+6F22>"). Needs a QGuiApplication.
#pragma once

#include "WrittenFile.h"

#include <QString>
#include <QStringList>

struct TArchivalRecordData {
    QString Datum;           // the archiving date and time as shown
    QString ArchivFajl;      // the archive's file name, without folder
    QString ArchivFajlHash;  // its SHA3-512 digest, 128 upper-case hexadecimal digits
    QString CegNev;
    QString Adoszam;
    QString Konyvvizsgalo;
    QStringList Files;       // the stored names, in the order in which they are listed
};

// Sorts stored names for the record: Hungarian collation without regard to letter case; names
// that collate equal keep a fixed order by their raw text.
void SortArchivalRecordFiles(QStringList& files);

// The record's PDF document.
QByteArray ArchivalRecordPdf(const TArchivalRecordData& data);

// Writes the record to `pdfPath`. The file appears complete or not at all: it is written under
// a fresh temporary name in the same folder (created exclusively, readable by its owner only) and
// renamed into place, replacing an older file of that name, or a link, which is never followed.
// Gives the file as written, held open, for its upload and for checking that its name still leads
// to it. Throws std::runtime_error with the reason (in Hungarian) when it cannot be written.
TWrittenFile WriteArchivalRecord(const QString& pdfPath, const TArchivalRecordData& data);
