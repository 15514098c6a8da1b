#pragma once
class TForm1;
class TAboutBox;
class QDialog;

// The four windows, created in this order by the program block.
extern TForm1 *Form1;
extern TAboutBox *AboutBox;
extern QDialog *rcform;
extern QDialog *qelForm;

int runProgram(int argc, char **argv);
