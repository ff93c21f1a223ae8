// The engine's input discovery and its map of pore models (declared in dedi.hpp).
#pragma once

#include <iostream>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "Builtin_Model.hpp"
#include "dedi.hpp"
#include "fs_support.hpp"
#include "logger.hpp"
#include "yPore_Model.hpp"
#include "yhdf5_tools.hpp"

namespace iseqlib {

// Builds one yPore_Model<T, 6> for each of the Builtin_Model::num built-in models, loaded from its
// value list and given its strand, keyed by its name; when two names are equal, the later model
// replaces the earlier one.
template <typename T>
typename Dedi_Model<T>::Pore_Model_Map Dedi_Model<T>::init_models() {
    Pore_Model_Map models;
    for (int i = 0; i < Builtin_Model::num; ++i) {
        yPore_Model<T, 6> model;
        model.load_from_vector(Builtin_Model::init_lists[i]);
        model.strand() = Builtin_Model::strands[i];
        models[Builtin_Model::names[i]] = std::move(model);
    }
    return models;
}

// Appends to `files` without clearing it, adding each readable file directly inside each directory
// in turn; subdirectories are not entered. A non-directory throws Not_A_Directory, and the files
// found up to then stay in the list.
template <typename T>
void Dedi_Model<T>::init_files(std::list<std::string>& files,
                               const std::vector<std::string>& dirs) {
    std::cout << "dedi> Looking for fast5 files...\n";
    for (const std::string& d : dirs) {
        int error = 0;
        if (!is_directory(d, &error)) {
            LOG("dedi", logger::warning)
                << "Sorry, I don't know how to handle individual fast5 files yet!" << std::endl;
            throw Not_A_Directory(d, error);
        }
        LOG("dedi", logger::debug2) << "dedi> Looking into directory:" << d << std::endl;
        for (const std::string& name : list_directory(d)) {
            std::string path = d;
            // "data" with "a.fast5" gives "data/a.fast5", "data/" gains no second slash, and an
            // empty directory name gives "/a.fast5".
            if (path.empty() || path.back() != '/')
                path += '/';
            path += name;
            if (is_directory(path)) {
                LOG("dedi", logger::debug2)
                    << "ignoring subdirectory [" << path << "]" << std::endl;
            } else if (readable_file(path)) {
                files.push_back(path);
                LOG("dedi", logger::debug2) << "adding input file [" << path << "]" << std::endl;
            } else {
                LOG("dedi", logger::debug2) << "ignoring file [" << path << "]" << std::endl;
            }
        }
    }
}

template <typename T>
bool Dedi_Model<T>::readable_file(const std::string& path) {
    try {
        // Any exception counts as unreadable and is logged, so one bad file never stops the scan.
        return yhdf5_tools::yFile::is_valid_file(path);
    } catch (const std::exception& e) {
        LOG("dedi", logger::warning)
            << "ignoring unreadable file [" << path << "]: " << e.what() << std::endl;
        return false;
    }
}

}  // namespace iseqlib
