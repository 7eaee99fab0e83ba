// The buttons inside text fields (choose a folder, show the password...) for the keyboard and for
// assistive technology: each answers a key while its field has the focus, has an accessible name,
// and its tooltip and its field's accessible description name the key.
#pragma once

#include <QKeySequence>
#include <QString>

class QAction;
class QLineEdit;

// `action` is a button `field` holds (QLineEdit::addAction); `name` says what it does.
void MakeFieldButtonReachable(QLineEdit* field, QAction* action, const QString& name, const QKeySequence& key);
