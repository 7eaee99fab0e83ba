// The start form, the program's main window: login, and the choice of archiving, folder
// verification or deletion. It hides while the archiving or deletion form is open; closing it
// ends the program.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QDialog;
namespace Ui {
class TFormSelect;
}

class TFormSelect : public QWidget {
    Q_OBJECT
public:
    // Creates a work form owned by `parent`, or null when it could not be created (the form has
    // reported why and ended the program).
    using TWorkFormFactory = std::function<QDialog*(QWidget* parent)>;

    explicit TFormSelect(QWidget* parent = nullptr);
    ~TFormSelect() override;

    // The archiving form registers here when it becomes available; while its factory is empty
    // its button does nothing. The verification form is by default the real one; tests may
    // replace it. Returns the previous factory.
    static TWorkFormFactory SetBackupFormFactory(TWorkFormFactory factory);
    static TWorkFormFactory SetVerifyFormFactory(TWorkFormFactory factory);
    // The deletion form (by default the real one); tests may replace it.
    static TWorkFormFactory SetDeleteFormFactory(TWorkFormFactory factory);

    void btnLoginClick();
    void btnDeleteClick();
    void btnVerifyFolderClick();
    void btnExitClick();
    void dfCloudPasswordButtonClick();
    void CheckLocalDatabaseInUse();

    QAction* PasswordButton() const { return passwordButton_; }

protected:
    void FormCreate();
    void FormShow();
    void FormHide();
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Closing the start form (Kilépés, the window's close button) ends the program.
    void closeEvent(QCloseEvent* event) override;

private:
    // Login, hide, the modal work form, show again.
    void LoginAndRun(const TWorkFormFactory& factory, bool createBeforeHide);

    std::unique_ptr<Ui::TFormSelect> ui;
    QAction* passwordButton_ = nullptr;
    bool firstShow_ = true;
    bool hiddenStored_ = false;
};
