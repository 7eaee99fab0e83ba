// The data module of a benchmark run over an Orbisca installation: the program's paths taken from
// the installation's program folder, and an Orbisca user logged in. While it lives it is the
// program's one data module (Data).
#pragma once

#include "data/dmData.h"

#include <QDir>

#include <stdexcept>

class TBenchLogin {
    // Made first: the data module reads the paths when it is made.
    struct Paths {
        explicit Paths(const QString& folder) { InitAppPaths(QDir(folder).absolutePath()); }
    } paths_;

public:
    TData data;

    TBenchLogin(const QString& installFolder, const QString& user, const QString& password) : paths_(installFolder) {
        Data = &data;
        if (!data.Login(user, password)) {
            Data = nullptr;
            throw std::runtime_error("login refused");
        }
    }
    ~TBenchLogin() { Data = nullptr; }
    TBenchLogin(const TBenchLogin&) = delete;
    TBenchLogin& operator=(const TBenchLogin&) = delete;
};
