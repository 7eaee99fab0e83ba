// Opening and updating archives that other producers write in ways the engine itself never does:
// crafted local headers, a stub in front of entries with data descriptors, entry counts that do
// not fit the end record, descriptors without a signature or with 8-byte sizes, and damaged files.
// The results are checked with unzip, 7z, Python's zipfile and a streaming bsdtar read.
#include "ZAReader.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace za;
using namespace ziptest;

namespace {

std::string U16(std::uint16_t v) { return std::string {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16)); }

std::string Must(const std::string& cmd) {
    auto r = Shell(cmd);
    EXPECT_EQ(r.Status, 0) << cmd << "\n" << r.Output.substr(0, 2000);
    return r.Output;
}

std::string Py(const std::string& script, const std::string& args) { return Must("python3 -c " + Quote(script) + " " + args); }

// Every independent reader accepts the archive: unzip, 7z and Python's zipfile test every entry.
void AllReadersAccept(const std::string& archive) {
    Must("unzip -tqq " + Quote(archive));
    const std::string seven = Must("7z t " + Quote(archive));
    EXPECT_NE(seven.find("Everything is Ok"), std::string::npos) << seven;
    Py("import zipfile,sys\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None", Quote(archive));
}

// The entry names in archive order as Python's zipfile, and as a streaming bsdtar read, list them.
std::string PyNames(const std::string& archive) {
    return Py("import zipfile,sys\nprint('\\n'.join(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()))", Quote(archive));
}
std::string StreamedNames(const std::string& archive) { return Must("bsdtar -tf - < " + Quote(archive)); }

// What a streaming reader needs: each local record followed at once by the next one (or by the
// central directory), with exactly one data descriptor between them for an entry with flag bit 3:
// 4 bytes more with its signature, sizes of 8 bytes after a local Zip64 field. "OK" or the faults.
std::string RecordGaps(const std::string& archive) {
    return Py("import zipfile,sys,struct\n"
              "d=open(sys.argv[1],'rb').read(); z=zipfile.ZipFile(sys.argv[1]); infos=sorted(z.infolist(),key=lambda i:i.header_offset)\n"
              "bad=[]\n"
              "for k,i in enumerate(infos):\n"
              "  h=i.header_offset; n,e=struct.unpack('<HH',d[h+26:h+30]); extra=d[h+30+n:h+30+n+e]; z64=False; q=0\n"
              "  while q+4<=len(extra):\n"
              "    fid,fl=struct.unpack('<HH',extra[q:q+4]); z64|=fid==1; q+=4+fl\n"
              "  end=h+30+n+e+i.compress_size; nxt=infos[k+1].header_offset if k+1<len(infos) else z.start_dir\n"
              "  want=((4 if d[end:end+4]==b'PK\\x07\\x08' else 0)+4+(16 if z64 else 8)) if i.flag_bits&8 else 0\n"
              "  if nxt-end!=want: bad.append('%s: %d bytes after the data, %d expected'%(i.filename,nxt-end,want))\n"
              "print('\\n'.join(bad) or 'OK')\n",
              Quote(archive));
}

// The directory of an archive file read as the open path reads it.
struct Reader {
    TZipArchiver zip;
    std::unique_ptr<TZAFileStream> stream;
    std::unique_ptr<TZADirManager> m;
    explicit Reader(const std::string& path, bool tolerant) {
        zip.TolerantOpen = tolerant;
        stream = std::make_unique<TZAFileStream>(path, fmOpenRead);
        m = std::make_unique<TZADirManager>(stream.get(), &zip, false);
        ReadCentralDirectory(*m);
    }
};

// Opens an archive with the component, lets f change it and closes it.
void Update(const std::string& path, const std::function<void(TZipArchiver&)>& f) {
    TZipArchiver zip;
    zip.Options.FlushBuffers = false;
    zip.SetFileName(path);
    zip.OpenWithMode(fmOpenReadWriteDenyWrite);
    f(zip);
    zip.Close();
}

std::string Fixtures(const TestTempDir& tmp, const std::string& extra = {}) {
    const std::string dir = (tmp / "fx").string();
    std::filesystem::create_directories(dir);
    Must("python3 " + Quote(SourceDir() + "/tests/zip/makefixtures.py") + " " + Quote(dir) + " " + extra);
    return dir + "/";
}

// A tree for bsdtar and Info-ZIP: text, an empty file, a compressible file.
void MakeTree(const std::filesystem::path& root) {
    WriteFile(root / "d/a.txt", "text of the tree\n");
    WriteFile(root / "d/e", "");
    std::string big;
    for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + "\n";
    WriteFile(root / "d/b.txt", big);
    WriteFile(root / "d/c.txt", "last file\n");
}

// Python's data-descriptor archive with every descriptor's optional signature dropped and the
// offsets moved to match: the 12-byte descriptors of writers that leave the signature out.
void DropDescriptorSignatures(const std::string& from, const std::string& to) {
    Py("import sys,struct,zipfile\n"
       "src=open(sys.argv[1],'rb').read(); z=zipfile.ZipFile(sys.argv[1]); out=bytearray(); starts=[]\n"
       "for i in z.infolist():\n"
       "  n,e=struct.unpack('<HH',src[i.header_offset+26:i.header_offset+30])\n"
       "  end=i.header_offset+30+n+e+i.compress_size\n"
       "  assert i.flag_bits&8 and src[end:end+4]==b'PK\\x07\\x08'\n"
       "  starts.append(len(out)); out+=src[i.header_offset:end]+src[end+4:end+16]\n"
       "cd=len(out); p=src.rfind(b'PK\\x05\\x06'); size,off=struct.unpack('<II',src[p+12:p+20]); c=bytearray(src[off:off+size]); q=0\n"
       "for s in starts:\n"
       "  struct.pack_into('<I',c,q+42,s); n,e,k=struct.unpack('<HHH',c[q+28:q+34]); q+=46+n+e+k\n"
       "end=bytearray(src[p:]); struct.pack_into('<I',end,16,cd)\n"
       "open(sys.argv[2],'wb').write(out+c+end)\n",
       Quote(from) + " " + Quote(to));
}

// Sixteen local headers, each with a 65,535-byte name made of local headers packed 30 bytes
// apart, each of those claiming a 65,535-byte name too, are rebuilt in little memory as sixteen
// entries: the walk goes from one entry to the next by their sizes, so the names never overlap
// and no header inside a name is taken. Read in a child process under an address-space limit.
TEST(ReaderMends, PackedLocalHeadersKeepTheRebuildSmall) {
    const std::string header = std::string("PK\x03\x04", 4) + U16(20) + U16(0) + U16(0) + U32(0) + U32(0) + U32(0) + U32(0) +
                               U16(0xFFFF) + U16(0);
    ASSERT_EQ(header.size(), 30u);
    std::string packed;
    while (packed.size() < 0xFFFF) packed += header;
    packed.resize(0xFFFF);
    std::string bytes;
    for (int i = 0; i < 16; ++i) bytes += header + packed;
    long pages = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
    }
    ASSERT_GT(pages, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
        const rlimit rl {limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        int status = 0;
        try {
            TZipArchiver zip;
            TZAMemoryStream stream(bytes);
            TZADirManager m(&stream, &zip, false);
            ReadCentralDirectory(m);
            std::int64_t names = 0;
            for (std::int32_t i = 0; i < m.Directory.Count(); ++i) names += static_cast<std::int64_t>(m.Directory.ItemPtr(i).RawNameBytes().size());
            // One entry in every 65,565 bytes; their names together within the file.
            if (m.Directory.Count() != 16) status = 4;
            if (names > static_cast<std::int64_t>(bytes.size())) status = 5;
        } catch (const std::bad_alloc&) {
            status = 3;
        } catch (...) {
            status = 6;
        }
        ::_exit(status);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "3: out of memory, 4: wrong count, 5: names beyond the file, 6: other failure";
}

// A stub in front of an archive whose first entry has a data descriptor (its local
// header holds no CRC and no sizes) is measured, and the archive then takes an added and a
// replaced entry without losing the old ones.
TEST(ReaderMends, StubBeforeAnEntryWithADataDescriptor) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    MakeTree(tmp / "src");
    const std::string out = tmp.str() + "/";
    Must("cd " + Quote((tmp / "src").string()) + " && bsdtar -cf " + Quote(out + "bsdtar.zip") + " --format zip d/b.txt d/a.txt");
    std::string stub = NoiseBytes(40000, 9);
    stub.replace(1000, 4, std::string("PK\x03\x04", 4));  // a false local header inside the stub
    for (const std::string& archive : {fx + "stream.zip", out + "bsdtar.zip"}) {
        SCOPED_TRACE(archive);
        const std::string sfx = out + "sfx.zip";
        WriteFile(sfx, stub + ReadFile(archive));
        {
            Reader r(sfx, false);
            EXPECT_EQ(r.m->StubSize, 40000);
            ASSERT_GE(r.m->Directory.Count(), 2);
            EXPECT_EQ(r.m->Directory.ItemPtr(1).LocalHeaderOffsetValue(),
                      static_cast<std::int64_t>(ReadFile(sfx).find(std::string("PK\x03\x04", 4), 40001)));
        }
        const std::string names = PyNames(sfx);
        const std::string first = names.substr(0, names.find('\n'));
        const std::string replaced = out + "replaced.zip";
        WriteFile(replaced, ReadFile(sfx));
        Update(sfx, [](TZipArchiver& zip) { zip.AddTextEntry("added.txt", "added", 32, 0); });
        AllReadersAccept(sfx);
        EXPECT_EQ(PyNames(sfx), names + "added.txt\n");
        EXPECT_EQ(ReadFile(sfx).substr(0, 40000), stub);
        Update(replaced, [&](TZipArchiver& zip) { zip.AddTextEntry(first, "replaced", 32, 0); });
        AllReadersAccept(replaced);
        EXPECT_EQ(PyNames(replaced), names);
        EXPECT_EQ(Must("unzip -p " + Quote(replaced) + " " + Quote(first)), "replaced");
    }
}

// Archives without Zip64 records whose end record counts 0xFFFF entries (Python
// writes exactly 65,535 so) or a count wrapped at 16 bits (70,000 entries counted as 4,464) are
// read by the directory's size, with every central-directory field; an update keeps all entries
// with their attributes and "made by".
TEST(ReaderMends, EntryCountsThatDoNotFitTheEndRecord) {
    TestTempDir tmp;
    const std::string make =
        "import zipfile,sys,struct\n"
        "p,n=sys.argv[1],int(sys.argv[2])\n"
        "with zipfile.ZipFile(p,'w') as z:\n"
        "  for i in range(n):\n"
        "    if i%1000==7:\n"
        "      zi=zipfile.ZipInfo('dir%05d/'%i); zi.external_attr=(0o40750<<16)|0x10; z.writestr(zi,b'')\n"
        "    else:\n"
        "      zi=zipfile.ZipInfo('e%05d'%i); zi.external_attr=(0o100640<<16)|(1 if i%5==0 else 0); zi.create_system=3 if i%2 else 0\n"
        "      z.writestr(zi,b'' if i%3 else b'x%d'%i)\n"
        "d=open(p,'rb').read(); e=d.rfind(b'PK\\x05\\x06'); z64=d.rfind(b'PK\\x06\\x06')\n"
        "if z64>0:\n"
        "  end=bytearray(d[e:]); struct.pack_into('<HH',end,8,n&0xFFFF,n&0xFFFF); d=d[:z64]+bytes(end)\n"
        "open(p,'wb').write(d)\n";
    const std::string attrs =
        "import zipfile,sys\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.external_attr, i.create_system, i.create_version)\n";
    for (const int count : {65535, 70000}) {
        SCOPED_TRACE(count);
        const std::string path = tmp.str() + "/many" + std::to_string(count) + ".zip";
        Py(make, Quote(path) + " " + std::to_string(count));
        const std::string s = ReadFile(path);
        ASSERT_EQ(s.find(std::string("PK\x06\x06", 4)), std::string::npos);
        const std::string before = Py(attrs, Quote(path));
        {
            Reader r(path, false);
            ASSERT_EQ(r.m->Directory.Count(), count);
            std::string mine;
            for (std::int32_t i = 0; i < count; ++i) {
                const TDirItem& it = r.m->Directory.ItemPtr(i);
                mine += it.StoredName + " " + std::to_string(it.ExternalAttributes) + " " + std::to_string(it.VersionMadeBy >> 8) + " " +
                        std::to_string(it.VersionMadeBy & 0xFF) + "\n";
            }
            EXPECT_TRUE(mine == before) << "the directory's fields were not read";
            EXPECT_EQ(r.m->DirectoryOffset(), static_cast<std::int64_t>(s.find(std::string("PK\x01\x02", 4))));
        }
        Update(path, [](TZipArchiver& zip) { zip.AddTextEntry("added.txt", "added", 32, 0); });
        Must("unzip -tqq " + Quote(path));
        EXPECT_TRUE(Py(attrs, Quote(path)) == before + "added.txt 32 0 20\n") << "entries lost or changed";
        // 7-Zip sees an empty file as a file, not as a folder.
        EXPECT_NE(Must("7z l -slt " + Quote(path) + " e00001").find("Folder = -"), std::string::npos);
    }
}

// Copying unchanged entries keeps each data descriptor whole, whatever its length: 24
// bytes after a local Zip64 field (bsdtar), 16 with the signature (Python), 12 without it. A
// streaming read then still finds every entry; a rebuilt directory appends after the last one.
TEST(ReaderMends, DataDescriptorsOfCopiedEntriesKeepTheirLength) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    MakeTree(tmp / "src");
    const std::string out = tmp.str() + "/";
    Must("cd " + Quote((tmp / "src").string()) + " && bsdtar -cf " + Quote(out + "bsdtar64.zip") +
        " --format zip --options zip:zip64 d/a.txt d/b.txt d/e d/c.txt");
    DropDescriptorSignatures(fx + "stream.zip", out + "unsigned.zip");
    Py("import zipfile,sys\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None", Quote(out + "unsigned.zip"));
    // Without a signature nothing marks where the data ends: such entries cannot be rebuilt.
    const struct { const char* what; std::string path; bool rebuild; } cases[] = {
        {"24-byte descriptors", out + "bsdtar64.zip", true},
        {"16-byte descriptors", fx + "stream.zip", true},
        {"12-byte descriptors", out + "unsigned.zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = ReadFile(c.path);
        const std::string names = PyNames(c.path);
        ASSERT_EQ(StreamedNames(c.path), names);
        ASSERT_EQ(RecordGaps(c.path), "OK\n");
        // The first entry replaced: every later one is copied.
        const std::string path = out + "work.zip";
        WriteFile(path, original);
        Update(path, [&](TZipArchiver& zip) { zip.AddTextEntry(names.substr(0, names.find('\n')), "replaced", 32, 0); });
        AllReadersAccept(path);
        EXPECT_EQ(RecordGaps(path), "OK\n");
        EXPECT_EQ(StreamedNames(path), names);
        if (!c.rebuild) continue;
        // The directory lost: the rebuilt one has the descriptors' CRCs and sizes, and appends
        // where the central directory started.
        const std::size_t central = original.find(std::string("PK\x01\x02", 4));
        WriteFile(path, original.substr(0, original.size() - 22));
        Reader intact(c.path, false), rebuilt(path, true);
        ASSERT_EQ(rebuilt.m->Directory.Count(), intact.m->Directory.Count());
        for (std::int32_t i = 0; i < intact.m->Directory.Count(); ++i) {
            const TDirItem &a = intact.m->Directory.ItemPtr(i), &b = rebuilt.m->Directory.ItemPtr(i);
            EXPECT_EQ(b.Crc32, a.Crc32) << a.StoredName;
            EXPECT_EQ(b.CompressedSizeValue(), a.CompressedSizeValue()) << a.StoredName;
            EXPECT_EQ(b.UncompressedSizeValue(), a.UncompressedSizeValue()) << a.StoredName;
        }
        EXPECT_EQ(rebuilt.m->DirectoryOffset(), static_cast<std::int64_t>(central));
    }
}

// Damaged archives (cut short anywhere, or four bytes overwritten anywhere) fail to open
// or to update only with the engine's own error, and a failed call leaves the file as it was.
TEST(ReaderMends, DamagedArchivesFailOnlyWithTheEnginesError) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    MakeTree(tmp / "src");
    const std::string out = tmp.str() + "/";
    Must("cd " + Quote((tmp / "src").string()) + " && rm d/b.txt && zip -q -r -fz " + Quote(out + "izfz.zip") + " d");
    {
        TZipArchiver zip;
        zip.UnicodeFilenames = true;
        zip.SetFileName(out + "engine.zip");
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("one.txt", "first entry", 32, 0);
        zip.AddTextEntry("two.txt", "second entry", 32, 0);
        zip.Close();
    }
    const std::string work = out + "damaged.zip";
    int failures = 0, runs = 0;
    for (const std::string& archive : {fx + "plain.zip", fx + "stream.zip", out + "izfz.zip", out + "engine.zip"}) {
        const std::string intact = ReadFile(archive);
        std::vector<std::string> damaged;
        for (std::size_t cut = 1; cut < intact.size(); cut += 7) damaged.push_back(intact.substr(0, intact.size() - cut));
        for (std::size_t at = 0; at + 4 <= intact.size(); at += 5)
            damaged.push_back(intact.substr(0, at) + std::string(4, at % 2 ? '\xFF' : '\x7F') + intact.substr(at + 4));
        for (const auto& bytes : damaged) {
            for (const bool tolerant : {true, false}) {
                WriteFile(work, bytes);
                std::string before = bytes;
                ++runs;
                try {
                    TZipArchiver zip;
                    zip.TolerantOpen = tolerant;
                    zip.Options.FlushBuffers = false;
                    zip.SetFileName(work);
                    zip.OpenWithMode(fmOpenReadWriteDenyWrite);
                    zip.AddTextEntry("added.txt", "added", 32, 0);
                    before = ReadFile(work);
                    if (zip.DirManager()->Directory.Count() > 1)
                        zip.AddTextEntry(zip.DirManager()->Directory.ItemPtr(0).StoredName, "replaced", 32, 0);
                    zip.Close();
                } catch (const EZAException&) {
                    ++failures;
                    EXPECT_TRUE(ReadFile(work) == before) << archive << ": a failed call changed the file";
                } catch (const std::exception& e) {
                    ADD_FAILURE() << archive << " (" << bytes.size() << " bytes, tolerant " << tolerant << "): " << e.what();
                }
            }
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, runs);
}

}  // namespace

namespace {

// Archives the engine's own updates or other producers could leave, each crafted by Python:
//  cut.zip      an archive cut right after an add wrote its local header (deflated, CRC
//               0xFFFFFFFF, no data, no directory after it);
//  overlap.zip  100 stored entries whose data all run to the end of one 64 KiB block, each
//               local record checking (its CRC covers the headers inside its data);
//  falsestub.zip an empty archive whose end record comes after a stub that begins with a local
//               header whose data would run 150 bytes, past the stub;
//  nul.zip      an entry whose name holds a NUL byte ("a\0b.txt").
std::string CraftedArchives(const TestTempDir& tmp) {
    const std::string dir = tmp.str() + "/crafted/";
    std::filesystem::create_directories(dir);
    Py("import struct,sys,zipfile,zlib,io\n"
       "d=sys.argv[1]\n"
       "def local(name,data,method=0,crc=None,csize=None,usize=None):\n"
       "  crc=zlib.crc32(data) if crc is None else crc\n"
       "  csize=len(data) if csize is None else csize; usize=len(data) if usize is None else usize\n"
       "  return struct.pack('<IHHHHHIIIHH',0x04034b50,20,0,method,0,0x21,crc,csize,usize,len(name),0)+name\n"
       "def central(name,crc,csize,usize,off,method=0):\n"
       "  return struct.pack('<IHHHHHHIIIHHHHHII',0x02014b50,20,20,0,method,0,0x21,crc,csize,usize,len(name),0,0,0,0,0,off)+name\n"
       "def end(n,size,off):\n"
       "  return struct.pack('<IHHHHIIH',0x06054b50,0,0,n,n,size,off,0)\n"
       "b=io.BytesIO()\n"
       "with zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED) as z:\n"
       "  for i in range(3): z.writestr('old%d.txt'%i,('old entry %d\\n'%i)*50)\n"
       "whole=b.getvalue(); cd=struct.unpack('<I',whole[whole.rfind(b'PK\\x05\\x06')+16:][:4])[0]\n"
       "open(d+'cut.zip','wb').write(whole[:cd]+local(b'cut.bin',b'',8,0xFFFFFFFF,0,0))\n"
       "B=65536; n=100; block=bytearray(b'f'*B); heads=[]\n"
       "for i in reversed(range(n)):\n"
       "  at=31*i; name=b'%c'%(65+i%26); data=bytes(block[at+31:B])\n"
       "  h=local(name,data); block[at:at+31]=h; heads.append((name,zlib.crc32(data),len(data),at))\n"
       "cdir=b''.join(central(nm,c,s,s,at) for nm,c,s,at in reversed(heads))\n"
       "open(d+'overlap.zip','wb').write(bytes(block)+cdir+end(n,len(cdir),B))\n"
       "stub=local(b'x',b'',0,0,150,150)+b'z'*100\n"
       "open(d+'falsestub.zip','wb').write(stub+end(0,0,0))\n"
       "name=b'a\\x00b.txt'; h=local(name,b'x')\n"
       "cdir=central(name,zlib.crc32(b'x'),1,1,0)\n"
       "open(d+'nul.zip','wb').write(h+b'x'+cdir+end(1,len(cdir),len(h)+1))\n",
       Quote(dir));
    return dir;
}

}  // namespace

// A cut add's placeholder, overlapping entries and a stub that begins like an entry: an update
// either fails and leaves the file as it was, or writes an archive that unzip, 7z and Python
// read and that the engine opens again. The overlapping entries never multiply the file.
TEST(ReaderMends, CraftedArchivesAreRefusedOrUpdatedIntoReadableOnes) {
    TestTempDir tmp;
    const std::string dir = CraftedArchives(tmp);
    const std::string work = tmp.str() + "/work.zip";
    for (const char* name : {"cut.zip", "overlap.zip", "falsestub.zip"}) {
        for (const bool tolerant : {false, true}) {
            SCOPED_TRACE(std::string(name) + (tolerant ? " tolerant" : ""));
            const std::string before = ReadFile(dir + name);
            WriteFile(work, before);
            try {
                TZipArchiver zip;
                zip.TolerantOpen = tolerant;
                zip.Options.FlushBuffers = false;
                zip.SetFileName(work);
                zip.OpenWithMode(fmOpenReadWriteDenyWrite);
                zip.AddTextEntry("three.txt", "abc", 32, 0);
                zip.Close();
            } catch (const EZAException& e) {
                EXPECT_TRUE(ReadFile(work) == before) << "a refused update changed the file: " << e.what();
                continue;
            }
            EXPECT_LT(std::filesystem::file_size(work), 2 * before.size() + 4096);
            EXPECT_EQ(ArchiveFaults(work, {"three.txt=abc"}), "");
            EXPECT_EQ(SevenZipFaults(work), "");
            try {
                TZipArchiver zip;
                zip.SetFileName(work);
                zip.OpenWithMode(fmOpenRead);
                EXPECT_GE(zip.DirManager()->Directory.Count(), 1);
                zip.Close();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the updated archive is not opened again: " << e.what();
            }
        }
    }
}

// A name that holds a NUL byte is read alike from the central directory and, when the directory
// is gone, from the local headers: an entry keeps its name whichever road reads it.
TEST(ReaderMends, ANameWithANulByteReadsAlikeByBothRoads) {
    TestTempDir tmp;
    const std::string dir = CraftedArchives(tmp);
    const std::string whole = ReadFile(dir + "nul.zip");
    Reader fromDirectory(dir + "nul.zip", false);
    ASSERT_EQ(fromDirectory.m->Directory.Count(), 1);
    // The local record alone (31 + 7 bytes): no directory, no end record.
    WriteFile(dir + "locals.zip", whole.substr(0, 38));
    Reader fromLocals(dir + "locals.zip", true);
    ASSERT_EQ(fromLocals.m->Directory.Count(), 1);
    EXPECT_EQ(fromLocals.m->Directory.ItemPtr(0).StoredName, fromDirectory.m->Directory.ItemPtr(0).StoredName);
    EXPECT_EQ(fromDirectory.m->Directory.ItemPtr(0).StoredName, std::string("a\0b.txt", 7));
}
