// ipcparcel: decodes printed parcels (ipcq's "Result: " lines) on standard
// input into typed items. Manual: docs/ipcparcel.1.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Decoder.h"
#include "TextOutput.h"

using ipc::aerr;
using ipc::aout;
using ipc::endl;

namespace {

constexpr char USAGE[] =
    "Usage: ipcparcel [--json] [TYPE]...\n"
    "Reads printed parcels (ipcq's \"Result: \" lines, or bare \"Parcel(...)\") on\n"
    "standard input, one per line, and prints each one's items as the TYPEs say:\n"
    "  i32     a 32-bit integer\n"
    "  s16     a UTF-16 string; the null string prints as (null)\n"
    "  ref     a null reference or a live one (its index)\n"
    "  intent  the intent record of ipcq call, as key=value\n"
    "  rest    every byte left, as hex (last only)\n"
    "Bytes left over after the last TYPE are an error.\n"
    "  --json      one JSON object per parcel\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n";

// 0 decoded; 1 bad input or a failed write; 2 a bad command line.
constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;

// A printed 1 MiB parcel is about 3.3 MB; a longer line is no parcel.
constexpr size_t MAX_LINE = 4u << 20;

int usageError(const std::string& message) {
    aerr << "ipcparcel: " << message.c_str() << " (ipcparcel --help shows the usage)" << endl;
    return EXIT_USAGE;
}

// The exit status, once standard output is written out.
int finishOutput(int exitStatus) {
    ipc::status_t writeError = ipc::OK;
    const int status = ipc::finishStandardOutput(exitStatus, EXIT_BAD_INPUT, &writeError);
    if (writeError != ipc::OK) aerr << "ipcparcel: write error: " << strerror(-writeError) << endl;
    return status;
}

// Reads one line without its newline; false at the end of input. A line
// longer than MAX_LINE sets *tooLong and is skipped to its end.
bool readLine(FILE* in, std::string* line, bool* tooLong) {
    line->clear();
    *tooLong = false;
    int c;
    bool any = false;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line->size() < MAX_LINE) {
            line->push_back(char(c));
        } else {
            *tooLong = true;
        }
    }
    return any;
}

}  // namespace

int main(int argc, char** argv) {
    enum { OPTION_JSON = 1000, OPTION_VERSION };
    static const option LONG_OPTIONS[] = {{"json", no_argument, nullptr, OPTION_JSON},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, OPTION_VERSION},
                                          {nullptr, 0, nullptr, 0}};
    ipcparcel::Format format = ipcparcel::Format::Text;
    opterr = 0;
    int option;
    // '+': the types are operands, never reordered.
    while ((option = getopt_long(argc, argv, "+h", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case OPTION_JSON:
                format = ipcparcel::Format::Json;
                break;
            case 'h':
                aout << USAGE;
                return finishOutput(0);
            case OPTION_VERSION:
                aout << "ipcparcel " IPC_VERSION << endl;
                return finishOutput(0);
            default:
                return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    std::vector<ipcparcel::Type> types;
    for (int i = optind; i < argc; ++i) {
        auto type = ipcparcel::typeNamed(argv[i]);
        if (!type) {
            return usageError(std::string("unknown type '") + argv[i] +
                              "' (types: i32 s16 ref intent rest)");
        }
        if (!types.empty() && types.back() == ipcparcel::Type::Rest) {
            return usageError("rest takes every byte left, so it must be the last type");
        }
        types.push_back(*type);
    }

    std::string line, out;
    bool tooLong = false;
    size_t lineNumber = 0, parcels = 0;
    while (readLine(stdin, &line, &tooLong)) {
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string error;
        ipcparcel::Printed printed;
        if (tooLong) {
            error = "longer than any printed parcel";
        } else {
            error = ipcparcel::parsePrinted(line, &printed);
            if (error.empty()) error = ipcparcel::decode(printed, types, format, &out);
        }
        if (!error.empty()) {
            // aerr writes out what aout holds first.
            aerr << ("ipcparcel: line " + std::to_string(lineNumber) + ": " + error).c_str()
                 << endl;
            return finishOutput(EXIT_BAD_INPUT);
        }
        // A parcel's items go out whole or not at all.
        aout.print(out.data(), out.size());
        out.clear();
        ++parcels;
    }
    if (ferror(stdin)) {
        aerr << "ipcparcel: cannot read standard input: " << strerror(errno) << endl;
        return finishOutput(EXIT_BAD_INPUT);
    }
    if (parcels == 0) {
        aerr << "ipcparcel: no parcel on standard input" << endl;
        return EXIT_BAD_INPUT;
    }
    return finishOutput(0);
}
