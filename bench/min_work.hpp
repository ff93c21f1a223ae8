// The least work that gives a read summary's answer, written with direct HDF5 calls: the
// floors that the benchmarks compare the program with.
//
// Per file: open it, name the first read of event-detection group "000", open its Events
// table and read the rows in use (at most the first 100000, one hyperslab) in the table's own
// stored type, so that the library converts nothing and needs no conversion buffer; the rows
// land in a buffer that is reused from file to file. Then the mean column is taken out
// (Events_Reader: where the answer is a value, as in local mode, whose rows are released right
// after each analysis) or every row in use becomes an event record of mean, stdv, start and
// length (Records_Of_Read: where the answer holds the records, as a read summary's does), the
// abasic level is found as the 99th-percentile mean (as float, with the program's own
// selection), and the islands, the hairpin and the strand bounds worked out. No existence
// test, no listing beyond the one name, no check of anything the benchmark inputs are known to
// hold: a file that is not so fails the floor.
//
// Only little-endian IEEE means (32 or 64 bits) are taken; that is what the benchmark inputs
// hold. Bench code only; one thread.
#pragma once

#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rank_select.hpp"

namespace min_work {

constexpr hsize_t max_rows = 100000;

inline void check(bool ok, const char* what) {
    if (not ok) {
        throw std::runtime_error(std::string("min_work: ") + what);
    }
}

// The path of the Events table of `read` in event-detection group 000.
inline std::string events_path(const std::string& read) {
    return "/Analyses/EventDetection_000/Reads/" + read + "/Events";
}

// The path of the Events table of the first read of group 000 of the open file `file`.
inline std::string first_events_path(hid_t file) {
    char name[256];
    const ssize_t len =
        H5Lget_name_by_idx(file, "/Analyses/EventDetection_000/Reads", H5_INDEX_NAME, H5_ITER_INC,
                           0, name, sizeof name, H5P_DEFAULT);
    check(len > 0 and static_cast<std::size_t>(len) < sizeof name, "H5Lget_name_by_idx");
    return events_path(name);
}

// Selects the rows in use, the first min(n, max_rows) of the n rows of a table's dataspace
// `space`, and returns their number; n goes to `all_rows` where given.
inline hsize_t select_rows_in_use(hid_t space, hsize_t* all_rows = nullptr) {
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    if (all_rows != nullptr) {
        *all_rows = n;
    }
    const hsize_t rows = std::min(n, max_rows);
    if (rows > 0) {
        const hsize_t first = 0;
        H5Sselect_hyperslab(space, H5S_SELECT_SET, &first, nullptr, &rows, nullptr);
    }
    return rows;
}

// The rows in use of a read's Events table, as stored, and their mean column as double.
class Events_Reader {
  public:
    // Reads the first read of group 000 of the open file `file`. Returns the table's full
    // number of rows; means() then holds the means of the rows in use.
    hsize_t read(hid_t file) {
        hid_t ds = H5Dopen2(file, first_events_path(file).c_str(), H5P_DEFAULT);
        check(ds > 0, "H5Dopen2");
        hid_t type = H5Dget_type(ds);
        hid_t space = H5Dget_space(ds);
        hsize_t n;
        const hsize_t rows = select_rows_in_use(space, &n);
        const std::size_t row_size = H5Tget_size(type);
        const int member = H5Tget_member_index(type, "mean");
        check(member >= 0, "no mean column");
        const std::size_t offset = H5Tget_member_offset(type, static_cast<unsigned>(member));
        hid_t mean_type = H5Tget_member_type(type, static_cast<unsigned>(member));
        const std::size_t mean_size = H5Tget_size(mean_type);
        check(H5Tget_class(mean_type) == H5T_FLOAT and H5Tget_order(mean_type) == H5T_ORDER_LE and
                  (mean_size == 4 or mean_size == 8),
              "means are not little-endian IEEE floats");
        H5Tclose(mean_type);
        if (_rows.size() < rows * row_size) {
            _rows.resize(rows * row_size);
        }
        if (rows > 0) {
            hid_t mem_space = H5Screate_simple(1, &rows, nullptr);
            check(H5Dread(ds, type, mem_space, space, H5P_DEFAULT, _rows.data()) >= 0, "H5Dread");
            H5Sclose(mem_space);
        }
        H5Sclose(space);
        H5Tclose(type);
        H5Dclose(ds);
        _means.resize(rows);
        const unsigned char* p = _rows.data() + offset;
        for (hsize_t i = 0; i < rows; ++i, p += row_size) {
            if (mean_size == 8) {
                std::memcpy(&_means[i], p, 8);
            } else {
                float f;
                std::memcpy(&f, p, 4);
                _means[i] = f;
            }
        }
        return n;
    }

    const std::vector<double>& means() const { return _means; }

  private:
    std::vector<unsigned char> _rows;
    std::vector<double> _means;
};

// Strand detection on the means of the rows in use: the 99th-percentile level, the islands
// of at least 5 events at or above it, joined when at most 50 events apart, the island nearest
// the middle as hairpin (dropped beyond n / 6), and the bounds with margins of 50.
class Strands {
  public:
    // Whether the read has a template strand; bounds() then holds [b0, b1) and [b2, b3).
    bool analyse(const std::vector<double>& means) {
        return analyse(means.size(), [&means](std::size_t i) { return means[i]; });
    }

    // The same over records that hold their event's mean as `mean`.
    template <typename Record>
    bool analyse_records(const std::vector<Record>& records, std::size_t n) {
        return analyse(n, [&records](std::size_t i) { return records[i].mean; });
    }

  private:
    // `mean(i)`: the mean of event i of n, as double.
    template <typename Mean>
    bool analyse(std::size_t n, Mean mean) {
        if (n == 0) {
            return false;
        }
        _values.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            _values[i] = static_cast<float>(mean(i));
        }
        const std::size_t index = std::min(
            static_cast<std::size_t>(static_cast<double>(n) * (1.0 / -100.0 + 1.0)), n - 1);
        _level = rank_select::select(_values, index);
        if (static_cast<double>(_level) <= 1.0) {
            return false;
        }
        const double level = _level;
        _islands.clear();
        for (std::size_t i = 0; i < n;) {
            if (not(mean(i) >= level)) {
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < n and mean(j) >= level) {
                ++j;
            }
            if (j - i >= 5) {
                const auto island =
                    std::make_pair(static_cast<unsigned>(i), static_cast<unsigned>(j));
                if (not _islands.empty() and island.first <= _islands.back().second + 50) {
                    _islands.back().second = island.second;
                } else {
                    _islands.push_back(island);
                }
            }
            i = j + 1;
        }
        if (_islands.empty()) {
            return false;
        }
        const std::int64_t m = static_cast<std::int64_t>(n) / 2;
        auto key = [m](const std::pair<unsigned, unsigned>& p) {
            const std::int64_t d1 = static_cast<std::int64_t>(p.first) - m;
            const std::int64_t d2 = static_cast<std::int64_t>(p.second) - m;
            return std::min(static_cast<unsigned>(d1 < 0 ? -d1 : d1),
                            static_cast<unsigned>(d2 < 0 ? -d2 : d2));
        };
        std::size_t best = 0;
        for (std::size_t k = 1; k < _islands.size(); ++k) {
            if (key(_islands[k]) < key(_islands[best])) {
                best = k;
            }
        }
        const auto hairpin = _islands[best];
        if (key(hairpin) > n / 6) {
            return false;
        }
        const unsigned un = static_cast<unsigned>(n);
        _bounds[0] = _islands.front().first < 100 ? std::max(50u, _islands.front().second) : 50u;
        _bounds[1] = hairpin.first >= 50 ? hairpin.first - 50 : 0;
        _bounds[2] = hairpin.first + 50;
        _bounds[3] = un >= 50 ? un - 50 : 0;
        if (static_cast<std::uint64_t>(_islands.back().second) >
            static_cast<std::uint64_t>(un) - 100) {
            _bounds[3] = std::min(_bounds[3], _islands.back().first);
        }
        return _bounds[0] < _bounds[1];
    }

  public:
    float level() const { return _level; }
    const unsigned* bounds() const { return _bounds; }

  private:
    std::vector<float> _values;
    std::vector<std::pair<unsigned, unsigned>> _islands;
    float _level = 0;
    unsigned _bounds[4] = {0, 0, 0, 0};
};

// Event records (mean, stdv, start, length) read through the library's conversion: a memory
// compound of the four members, with conversion and background buffers of 1 MB set once on a
// transfer list, so that no read allocates its own.
template <typename Record>
class Converted_Records {
  public:
    Converted_Records() : _tconv(1 << 20), _bkg(1 << 20) {
        _type = H5Tcreate(H5T_COMPOUND, sizeof(Record));
        H5Tinsert(_type, "mean", HOFFSET(Record, mean), H5T_NATIVE_DOUBLE);
        H5Tinsert(_type, "start", HOFFSET(Record, start), H5T_NATIVE_LLONG);
        H5Tinsert(_type, "length", HOFFSET(Record, length), H5T_NATIVE_LLONG);
        H5Tinsert(_type, "stdv", HOFFSET(Record, stdv), H5T_NATIVE_DOUBLE);
        _dxpl = H5Pcreate(H5P_DATASET_XFER);
        H5Pset_buffer(_dxpl, _tconv.size(), _tconv.data(), _bkg.data());
    }
    ~Converted_Records() {
        H5Pclose(_dxpl);
        H5Tclose(_type);
    }
    Converted_Records(const Converted_Records&) = delete;
    Converted_Records& operator=(const Converted_Records&) = delete;

    // Reads the rows of `ds` selected in `file_space` into `dest`, laid out as `mem_space`
    // says (H5S_ALL for both: the whole table).
    void read(hid_t ds, hid_t mem_space, hid_t file_space, Record* dest) const {
        check(H5Dread(ds, _type, mem_space, file_space, _dxpl, dest) >= 0, "H5Dread");
    }

  private:
    std::vector<unsigned char> _tconv, _bkg;
    hid_t _type;
    hid_t _dxpl;
};

// Event records (mean, stdv, start, length) read from a table in its stored type, into a
// buffer reused from call to call, and converted by hand: means and spreads stored as 32- or
// 64-bit little-endian floats, starts and lengths as little-endian integers of up to 64 bits
// (an unsigned value beyond the signed range is clipped to its largest value).
class Records_Reader {
  public:
    // Reads `rows` rows of the dataset `ds` selected in `file_space` into `dest` (grown, never
    // shrunk, so that it is reused too).
    template <typename Record>
    void read(hid_t ds, hid_t file_space, hsize_t rows, std::vector<Record>& dest) {
        hid_t type = H5Dget_type(ds);
        const Member mean = member(type, "mean"), stdv = member(type, "stdv"),
                     start = member(type, "start"), length = member(type, "length");
        check(mean.cls == H5T_FLOAT and stdv.cls == H5T_FLOAT and start.cls == H5T_INTEGER and
                  length.cls == H5T_INTEGER,
              "member classes");
        const std::size_t row = H5Tget_size(type);
        if (_buf.size() < rows * row) {
            _buf.resize(rows * row);
        }
        if (rows > 0) {
            hid_t mem_space = H5Screate_simple(1, &rows, nullptr);
            check(H5Dread(ds, type, mem_space, file_space, H5P_DEFAULT, _buf.data()) >= 0,
                  "H5Dread");
            H5Sclose(mem_space);
        }
        H5Tclose(type);
        if (dest.size() < rows) {
            dest.resize(rows);
        }
        // One loop made for the stored types at hand (the benchmark inputs hold 32- or 64-bit
        // floats and 64-bit integers); any other types through the general loop.
        const bool f64_mean = mean.size == 8, f64_stdv = stdv.size == 8;
        const bool wide = start.size == 8 and length.size == 8;
        const bool u_start = start.sign == H5T_SGN_NONE, u_length = length.sign == H5T_SGN_NONE;
        if (wide and u_start and u_length and f64_mean and f64_stdv) {
            fill<true, true, true, true>(row, rows, mean, stdv, start, length, dest);
        } else if (wide and u_start and u_length and not f64_mean and not f64_stdv) {
            fill<false, false, true, true>(row, rows, mean, stdv, start, length, dest);
        } else if (wide and not u_start and not u_length and f64_mean and f64_stdv) {
            fill<true, true, false, false>(row, rows, mean, stdv, start, length, dest);
        } else {
            const unsigned char* p = _buf.data();
            for (hsize_t i = 0; i < rows; ++i, p += row) {
                dest[i] =
                    Record{as_double(p + mean.offset, mean), as_double(p + stdv.offset, stdv),
                           as_llong(p + start.offset, start), as_llong(p + length.offset, length)};
            }
        }
    }

  private:
    struct Member {
        std::size_t offset;
        H5T_class_t cls;
        std::size_t size;
        H5T_sign_t sign;
    };

    static Member member(hid_t type, const char* name) {
        const int i = H5Tget_member_index(type, name);
        check(i >= 0, name);
        hid_t t = H5Tget_member_type(type, static_cast<unsigned>(i));
        Member m{H5Tget_member_offset(type, static_cast<unsigned>(i)), H5Tget_class(t),
                 H5Tget_size(t), H5Tget_sign(t)};
        H5Tclose(t);
        return m;
    }

    template <bool f64_mean, bool f64_stdv, bool u_start, bool u_length, typename Record>
    void fill(std::size_t row, hsize_t rows, const Member& mean, const Member& stdv,
              const Member& start, const Member& length, std::vector<Record>& dest) const {
        const unsigned char* p = _buf.data();
        for (hsize_t i = 0; i < rows; ++i, p += row) {
            Record& r = dest[i];
            r.mean = load_float<f64_mean>(p + mean.offset);
            r.stdv = load_float<f64_stdv>(p + stdv.offset);
            r.start = load_int<u_start>(p + start.offset);
            r.length = load_int<u_length>(p + length.offset);
        }
    }

    template <bool f64>
    static double load_float(const unsigned char* p) {
        if (f64) {
            double d;
            std::memcpy(&d, p, 8);
            return d;
        }
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }

    template <bool is_unsigned>
    static long long load_int(const unsigned char* p) {
        std::uint64_t u;
        std::memcpy(&u, p, 8);
        if (is_unsigned and u > static_cast<std::uint64_t>(INT64_MAX)) {
            return INT64_MAX;
        }
        return static_cast<long long>(u);
    }

    static double as_double(const unsigned char* p, const Member& m) {
        return m.size == 8 ? load_float<true>(p) : load_float<false>(p);
    }

    static long long as_llong(const unsigned char* p, const Member& m) {
        std::uint64_t u = 0;
        std::memcpy(&u, p, m.size);
        if (m.sign == H5T_SGN_NONE) {
            return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<long long>(u);
        }
        const unsigned shift = static_cast<unsigned>(64 - 8 * m.size);
        return static_cast<long long>(u << shift) >> shift;
    }

    std::vector<unsigned char> _buf;
};

// The rows in use of a read's Events table as event records (mean, stdv, start, length), the
// least work for a read summary, whose answer holds them: the first read of group 000 named,
// its table opened, the rows in use read once in their stored type and converted by hand
// (Records_Reader), into records reused from read to read.
template <typename Record>
class Records_Of_Read {
  public:
    // Reads the first read of group 000 of the open file `file`. Returns the table's full
    // number of rows; records() then holds rows() records.
    hsize_t read(hid_t file) {
        hid_t ds = H5Dopen2(file, first_events_path(file).c_str(), H5P_DEFAULT);
        check(ds > 0, "H5Dopen2");
        hid_t space = H5Dget_space(ds);
        hsize_t n;
        _rows = select_rows_in_use(space, &n);
        _reader.read(ds, space, _rows, _records);
        H5Sclose(space);
        H5Dclose(ds);
        return n;
    }

    const std::vector<Record>& records() const { return _records; }
    std::size_t rows() const { return static_cast<std::size_t>(_rows); }

  private:
    Records_Reader _reader;
    std::vector<Record> _records;
    hsize_t _rows = 0;
};

}  // namespace min_work
