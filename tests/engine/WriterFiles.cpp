/*
 * Makes a folder of short sine-tone sound files in many containers and encodings, and returns a
 * list saying what each one should turn out to be. Part of the list comes from running sox, flac
 * and Python, with command lines put together by SoxTone and PythonTone; the rest is assembled
 * here chunk by chunk around samples from TonePcm. Both kinds start from a filled-in WriterFile
 * and end in the same list, in the order they are made. A failure does not stop the run: that
 * entry stays in the list with an empty path and the reason in its error text.
 */
#include "tests/engine/WriterFiles.h"

#include <cmath>
#include <functional>

#include "tests/support/RunQuietly.h"
#include "tests/support/WavWriter.h"

namespace enginetest {

// Runs args[0] with the remaining strings as its arguments, so args must not be empty. The error
// text is written only when the result is false. A negative status is reported as a program that
// is not installed, a positive one as a command that ran and failed.
bool RunProgram(const std::vector<std::string>& args, std::string* error) {
  const int status = testsupport::RunQuietly(args);
  if (status < 0) {
    *error = args[0] + " is not installed (scripts/install-deps.sh installs it)";
    return false;
  }
  if (status != 0) {
    std::string command;
    // The failed command is quoted in full, so it can be repeated by hand: {"flac", "-s"} gives
    // 'flac -s' failed.
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    *error = "'" + command + "' failed";
    return false;
  }
  return true;
}

namespace {

// Little-endian PCM of the test tone: `bits` of 8 (unsigned), 16, 24 or 32, each channel alike.
std::vector<uint8_t> TonePcm(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < frames; ++i) {
    // Half of full scale, the same level that SoxTone and PythonTone ask for, so one expected
    // loudness fits files from all three.
    const double x = 0.5 * std::sin(2.0 * M_PI * WriterToneHz * i / rate);
    for (uint16_t c = 0; c < channels; ++c) {
      if (bits == 8) {
        // 8-bit samples are unsigned around 128: with x between -0.5 and 0.5 the bytes stay
        // between 65 and 192.
        out.push_back(static_cast<uint8_t>(std::lround(128.0 + 127.0 * x)));
      } else {
        // The largest positive sample of that width, 32767 for 16 bits and 8388607 for 24. A
        // double holds it exactly even for 32 bits.
        const double scale = std::ldexp(1.0, bits - 1) - 1.0;
        const auto v = static_cast<int64_t>(std::llround(x * scale));
        // The cast to unsigned wraps negative values and so keeps their two's complement bytes: -2
        // becomes 0xFFFFFFFE, whose low two bytes are the 16-bit form of -2.
        testsupport::PutLe(out, static_cast<uint32_t>(v), bits / 8);
      }
    }
  }
  return out;
}

// Order matters to sox: options describe the file named after them, so the rate, channels and
// format stand between the null input -n and the output, and the effects come last. -D turns
// dither off, which would otherwise add noise to the tone. The default of one second makes the
// frame count equal to the rate, which the entries below rely on. The frequency is a literal here
// and in PythonTone but a constant in TonePcm, so a change of tone has to touch all three.
std::vector<std::string> SoxTone(const std::vector<std::string>& format, const std::string& out,
                                 uint32_t rate, uint16_t channels, const char* seconds = "1") {
  std::vector<std::string> args = {
      "sox", "-D", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
  args.insert(args.end(), format.begin(), format.end());
  args.insert(args.end(), {out, "synth", seconds, "sine", "1000", "vol", "0.5"});
  return args;
}

// The Python writers: its standard library's wave and aifc modules.
std::vector<std::string> PythonTone(const std::string& module, const std::string& out,
                                    uint32_t rate, uint16_t channels, uint16_t bytes) {
  // AIFF stores its samples high byte first and WAV low byte first, and writeframes gets the bytes
  // already in file order.
  const std::string big = module == "aifc" ? "True" : "False";
  // The warning filter is set before the import because importing a deprecated module can itself
  // warn. Samples are signed, which suits the widths of 2 and 3 bytes used below; WAV keeps 8-bit
  // samples unsigned.
  const std::string script =
      "import math, sys, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "import " +
      module +
      " as m\n"
      "rate, ch, width = " +
      std::to_string(rate) + ", " + std::to_string(channels) + ", " + std::to_string(bytes) +
      "\n"
      "f = m.open(sys.argv[1], 'wb')\n"
      "f.setnchannels(ch); f.setsampwidth(width); f.setframerate(rate)\n"
      "scale = 2 ** (8 * width - 1) - 1\n"
      "data = bytearray()\n"
      "for i in range(rate):\n"
      "    v = round(0.5 * scale * math.sin(2 * math.pi * 1000 * i / rate))\n"
      "    data += v.to_bytes(width, 'big' if " +
      big +
      " else 'little', signed=True) * ch\n"
      "f.writeframes(bytes(data)); f.close()\n";
  // With -c, sys.argv[0] is "-c" itself, so the output path arrives in the script as sys.argv[1].
  return {"python3", "-c", script, out};
}

}  // namespace

std::vector<WriterFile> WriteWriterFiles(const std::string& folder) {
  using testsupport::Chunk;
  using testsupport::FmtBytes;
  using testsupport::FmtShape;
  using testsupport::RiffFile;
  using testsupport::WavSpec;

  std::vector<WriterFile> files;
  // A file written by running programs in turn.
  const auto written = [&](WriterFile f, const std::string& file,
                           const std::vector<std::vector<std::string>>& commands) {
    // The path is set before the commands run because it replaces each argument that is exactly
    // "@". An "@" inside a longer argument is left as it is.
    f.path = folder + "/" + file;
    for (const auto& command : commands) {
      std::vector<std::string> args = command;
      for (std::string& a : args) {
        if (a == "@") a = f.path;
      }
      if (!RunProgram(args, &f.error)) {
        // An empty path marks the file as not made. The commands after the failed one are skipped,
        // since they may need its output, but the entry is still added below.
        f.path.clear();
        break;
      }
    }
    files.push_back(f);
  };
  // A file built here.
  const auto built = [&](WriterFile f, const std::string& file, const std::vector<uint8_t>& bytes) {
    f.path = folder + "/" + file;
    if (!testsupport::WriteFileBytes(f.path, bytes)) {
      f.error = "cannot write " + f.path;
      f.path.clear();
    }
    files.push_back(f);
  };
  // The tag and bits describe the buffer, not the file: tag 1 is integer PCM and 3 is float. The
  // 24-bit sox WAV is entered with 32 bits, while the 24-bit Python WAV keeps 24.
  const auto spec = [](uint16_t channels, uint32_t rate, uint32_t frames, uint16_t bufferTag,
                       uint16_t bufferBits) {
    WriterFile f;
    f.channels = channels;
    f.rate = rate;
    f.frames = frames;
    f.bufferTag = bufferTag;
    f.bufferBits = bufferBits;
    return f;
  };

  // ---- Other programs ----
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "sox: 16-bit stereo WAV (the canonical layout)";
    written(f, "sox16.wav", {SoxTone({"-b", "16"}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(1, 48000, 48000, 1, 32);
    f.name = "sox: 24-bit mono 48 kHz WAV (EXTENSIBLE format, fact chunk)";
    written(f, "sox24.wav", {SoxTone({"-b", "24"}, "@", 48000, 1)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 3, 32);
    f.name = "sox: 32-bit float stereo WAV (18-byte format, fact chunk)";
    written(f, "soxfloat.wav", {SoxTone({"-e", "floating-point", "-b", "32"}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(2, 96000, 96000, 1, 32);
    f.name = "sox: 32-bit integer stereo 96 kHz WAV (EXTENSIBLE format)";
    written(f, "sox32.wav", {SoxTone({"-b", "32"}, "@", 96000, 2)});
  }
  {
    WriterFile f = spec(1, 22050, 22050, 1, 8);
    f.name = "sox: 8-bit mono 22050 Hz WAV";
    written(f, "sox8.wav", {SoxTone({"-b", "8"}, "@", 22050, 1)});
  }
  {
    WriterFile f = spec(1, 44100, 44100, 1, 16);
    f.name = "sox: mu-law mono WAV";
    // Mu-law rounds loud samples more coarsely than 16-bit PCM does, so the level gets some room;
    // the frame count needs none, as each sample has its own code.
    f.levelSlackDb = 0.5;
    written(f, "soxulaw.wav", {SoxTone({"-e", "u-law"}, "@", 44100, 1)});
  }
  {
    WriterFile f = spec(1, 44100, 44100, 1, 16);
    f.name = "sox: IMA ADPCM mono WAV";
    f.frameSlack = 1000;  // whole ADPCM blocks
    f.levelSlackDb = 0.5;
    written(f, "soxima.wav", {SoxTone({"-e", "ima-adpcm"}, "@", 44100, 1)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "sox: 16-bit stereo AIFF";
    written(f, "sox.aiff", {SoxTone({"-b", "16"}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 3, 32);
    f.name = "sox: float stereo AIFF-C";
    written(f, "soxfloat.aifc", {SoxTone({"-e", "floating-point", "-b", "32"}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "sox: 16-bit stereo W64";
    written(f, "sox.w64", {SoxTone({"-b", "16"}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 32);
    f.name = "sox: 24-bit stereo CAF";
    written(f, "sox.caf", {SoxTone({"-b", "24"}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 3, 32);
    f.name = "sox: Ogg Vorbis stereo";
    f.frameSlack = 2048;
    f.levelSlackDb = 1.0;
    written(f, "sox.ogg", {SoxTone({}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 3, 32);
    f.name = "sox (LAME): MP3 stereo";
    f.frameSlack = 3000;  // encoder delay and padding
    f.levelSlackDb = 1.0;
    written(f, "sox.mp3", {SoxTone({}, "@", 44100, 2)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "flac: 16-bit stereo FLAC";
    // The intermediate WAV is spelled out because "@" stands for the FLAC file. It stays in the
    // folder but gets no entry of its own.
    const std::string source = folder + "/flac16-source.wav";
    written(f, "flac16.flac",
            {SoxTone({"-b", "16"}, source, 44100, 2), {"flac", "-s", "-f", "-o", "@", source}});
  }
  {
    WriterFile f = spec(1, 96000, 96000, 1, 32);
    f.name = "flac: 24-bit mono 96 kHz FLAC";
    const std::string source = folder + "/flac24-source.wav";
    written(f, "flac24.flac",
            {SoxTone({"-b", "24"}, source, 96000, 1), {"flac", "-s", "-f", "-o", "@", source}});
  }
  {
    WriterFile f = spec(1, 32000, 32000, 1, 16);
    f.name = "Python wave: 16-bit mono 32 kHz WAV";
    written(f, "python16.wav", {PythonTone("wave", "@", 32000, 1, 2)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 24);
    f.name = "Python wave: 24-bit stereo WAV (canonical layout, read as it stands)";
    written(f, "python24.wav", {PythonTone("wave", "@", 44100, 2, 3)});
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "Python aifc: 16-bit stereo AIFF";
    // The .aiff ending matters: aifc writes plain AIFF for that name and AIFF-C for others.
    written(f, "python.aiff", {PythonTone("aifc", "@", 44100, 2, 2)});
  }

  // ---- Chunk shapes built here ----
  const WavSpec cd;  // 16-bit stereo 44100 Hz
  const std::vector<uint8_t> cdData = TonePcm(2, 44100, 16, 44100);
  // The text is 5 bytes with its closing zero, as its size field says; the last zero is the pad
  // byte that brings the list to an even 18 bytes.
  const std::vector<uint8_t> list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 5,
                                     0,   0,   0,   'D', 'A', 'W', '!', 0,   0};
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "built: LIST, JUNK and bext before the format, a cue chunk after the data";
    built(f, "chunks.wav",
          RiffFile({{"JUNK", std::vector<uint8_t>(28, 0)},
                    {"bext", std::vector<uint8_t>(602, ' ')},
                    {"fmt ", FmtBytes(cd, FmtShape::Pcm16)},
                    {"LIST", list},
                    {"data", cdData},
                    {"cue ", {0, 0, 0, 0}}}));
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "built: odd-sized chunks with their pad bytes before the data";
    // Chunks start at even offsets, so 37 bytes of content take up 38 and 23 take up 24. A reader
    // that steps by the stated size alone lands one byte early and misses the data chunk.
    built(f, "odd.wav",
          RiffFile({{"fmt ", FmtBytes(cd, FmtShape::Pcm16)},
                    {"JUNK", std::vector<uint8_t>(37, 1)},
                    {"smpl", std::vector<uint8_t>(36, 0)},
                    {"LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'A', 'b', 0, 0}},
                    {"acid", std::vector<uint8_t>(24, 0)},
                    {"abcd", std::vector<uint8_t>(23, 2)},
                    {"data", cdData}}));
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "built: 18-byte format chunk";
    built(f, "fmt18.wav", RiffFile({{"fmt ", FmtBytes(cd, FmtShape::Ex18)}, {"data", cdData}}));
  }
  {
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "built: 16-bit stereo in the 40-byte EXTENSIBLE format";
    built(f, "ext16.wav",
          RiffFile({{"fmt ", FmtBytes(cd, FmtShape::Extensible40)}, {"data", cdData}}));
  }
  {
    WavSpec mono24;
    mono24.channels = 1;
    mono24.bitsPerSample = 24;
    WriterFile f = spec(1, 44100, 44101, 1, 32);
    f.name = "built: 24-bit mono EXTENSIBLE with an odd-sized data chunk and its pad byte";
    // 44101 frames of 3 bytes: an odd size; the pad byte and an id3 chunk follow.
    std::vector<uint8_t> data = TonePcm(1, 44100, 24, 44101);
    built(f, "ext24odd.wav",
          RiffFile({{"fmt ", FmtBytes(mono24, FmtShape::Extensible40)},
                    {"fact", {0x44, 0xAC, 0, 0}},
                    {"data", data},
                    {"id3 ", std::vector<uint8_t>(11, 0)}}));
  }
  {
    // RF64: the sizes in the RIFF and data headers are 0xFFFFFFFF; the true ones are in "ds64".
    std::vector<uint8_t> ds64;
    testsupport::PutLe(ds64, 0, 8);  // RIFF size, patched below
    testsupport::PutLe(ds64, 0, 4);
    // The 64-bit data size, low half first: 44100 frames of 4 bytes are 176400, and the high half
    // is zero. The frame count follows in the same form.
    testsupport::PutLe(ds64, static_cast<uint32_t>(cdData.size()), 4);
    testsupport::PutLe(ds64, 0, 4);
    testsupport::PutLe(ds64, 44100, 4);
    testsupport::PutLe(ds64, 0, 4);
    testsupport::PutLe(ds64, 0, 4);  // no table
    std::vector<uint8_t> bytes = RiffFile(
        {{"ds64", ds64}, {"fmt ", FmtBytes(cd, FmtShape::Pcm16)}, {"data", cdData, 0xFFFFFFFF}},
        "RF64", "WAVE");
    // Known only once the whole file is assembled. The 8 bytes left out are the RF64 tag and the
    // size field after it.
    const auto riffSize = static_cast<uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i) {
      bytes[4 + i] = 0xFF;
      // Offset 20 is the start of the ds64 content: 12 bytes of file header, then the chunk's own
      // tag and size. This holds only while ds64 is the first chunk. The upper four bytes of the
      // 64-bit size stay zero.
      bytes[20 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
    }
    WriterFile f = spec(2, 44100, 44100, 1, 16);
    f.name = "built: RF64 with its ds64 chunk";
    built(f, "rf64.wav", bytes);
  }
  return files;
}

}  // namespace enginetest
