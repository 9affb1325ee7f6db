// msghelp.h: the message help of the front end ("? KMX0067E").
#ifndef KMX_COMMAND_MSGHELP_H
#define KMX_COMMAND_MSGHELP_H

namespace kmx::clp {

// Shows the catalogue message named by text ("KMX0067E", "kmx7", ...; upper-cased in
// place) with the names of its inserts; "msg id = %ld ?????" for a number without help;
// nothing when text does not start with "KMX".
void displayCmd(char* text);

// Printers of the message chosen by displayCmd with 0 to 5 or 7 insert names.
void displayMsg();
void displayMsg_1();
void displayMsg_2();
void displayMsg_3();
void displayMsg_4();
void displayMsg_5();
void displayMsg_7();
void printMsg_1();

// Entries of the help table.
int helpEntryCount();

}  // namespace kmx::clp

#endif
