/*
 * Registers the program's user-interface texts with ui, one ui::addStrings call per language code,
 * fifteen in all. Each call pairs the same ten keys with that language's wording. The function
 * keeps no state of its own, since everything it registers is handed to ui. main calls it once,
 * right after the QApplication is made and before the view controller exists.
 */
#include "mac/app/localized_strings.h"

#include "platform/ui/localization.h"

namespace tollvane::mac {

// Makes the fifteen registrations in a fixed order and returns nothing. There is no failure path
// in this code, and calling it again passes the same pairs to ui a second time.
void registerLocalizedStrings() {
    // English table. Its ten keys are the set every other table repeats. A new key belongs in all
    // fifteen calls, because nothing here checks that the tables agree.
    ui::addStrings("en", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Warning"},
        {"NoHWKey", "No scanner found. Connect the scanner and start the program again."},
        {"HWWarning", "The scanner stopped responding. The program will close; reconnect the scanner and start it again."},
        {"FileIsFullKey", "All twelve slots are full."},
        {"SaveImageKey", "Save the scans before taking more."},
        {"ChooseDir", "Choose the folder for the scans"},
        {"Choose", "Choose"},
        {"OK", "OK"},
        {"SaveFailedKey", "Some scans could not be saved. They remain in the strip."},
    });
    // German. Letters such as ß, ö and ü sit in ordinary narrow string literals, so this file must
    // stay in the encoding the compiler reads it in, or these texts come out garbled.
    ui::addStrings("de", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Warnung"},
        {"NoHWKey", "Kein Scanner gefunden. Schließen Sie den Scanner an und starten Sie das Programm erneut."},
        {"HWWarning", "Der Scanner antwortet nicht mehr. Das Programm wird beendet; schließen Sie den Scanner neu an und starten Sie es erneut."},
        {"FileIsFullKey", "Alle zwölf Plätze sind belegt."},
        {"SaveImageKey", "Speichern Sie die Scans, bevor Sie weitere aufnehmen."},
        {"ChooseDir", "Ordner für die Scans wählen"},
        {"Choose", "Auswählen"},
        {"OK", "OK"},
        {"SaveFailedKey", "Einige Scans konnten nicht gespeichert werden. Sie bleiben in der Leiste."},
    });
    // Spanish. ChooseDir and Choose are separate keys, so the full prompt and the bare verb can
    // take different grammatical forms, here Elija and Elegir.
    ui::addStrings("es", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Advertencia"},
        {"NoHWKey", "No se encontró ningún escáner. Conecte el escáner y vuelva a iniciar el programa."},
        {"HWWarning", "El escáner ha dejado de responder. El programa se cerrará; vuelva a conectar el escáner e inícielo de nuevo."},
        {"FileIsFullKey", "Las doce posiciones están llenas."},
        {"SaveImageKey", "Guarde los escaneos antes de tomar más."},
        {"ChooseDir", "Elija la carpeta para los escaneos"},
        {"Choose", "Elegir"},
        {"OK", "OK"},
        {"SaveFailedKey", "Algunos escaneos no se pudieron guardar. Permanecen en la tira."},
    });
    // Finnish. AppNameKey and OK hold the same text in every table; a language that wants a
    // different word for OK changes only its own entry.
    ui::addStrings("fi", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Varoitus"},
        {"NoHWKey", "Skanneria ei löytynyt. Liitä skanneri ja käynnistä ohjelma uudelleen."},
        {"HWWarning", "Skanneri lakkasi vastaamasta. Ohjelma suljetaan; liitä skanneri uudelleen ja käynnistä ohjelma uudelleen."},
        {"FileIsFullKey", "Kaikki kaksitoista paikkaa ovat täynnä."},
        {"SaveImageKey", "Tallenna skannaukset ennen kuin otat lisää."},
        {"ChooseDir", "Valitse kansio skannauksille"},
        {"Choose", "Valitse"},
        {"OK", "OK"},
        {"SaveFailedKey", "Joitakin skannauksia ei voitu tallentaa. Ne jäävät nauhaan."},
    });
    // French. The space before the semicolon in HWWarning and the apostrophe in SaveImageKey are
    // part of the text; a single quote needs no escape inside a double-quoted literal.
    ui::addStrings("fr", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Avertissement"},
        {"NoHWKey", "Aucun scanner trouvé. Branchez le scanner et relancez le programme."},
        {"HWWarning", "Le scanner ne répond plus. Le programme va se fermer ; rebranchez le scanner et relancez-le."},
        {"FileIsFullKey", "Les douze emplacements sont pleins."},
        {"SaveImageKey", "Enregistrez les numérisations avant d'en faire d'autres."},
        {"ChooseDir", "Choisissez le dossier des numérisations"},
        {"Choose", "Choisir"},
        {"OK", "OK"},
        {"SaveFailedKey", "Certaines numérisations n'ont pas pu être enregistrées. Elles restent dans la bande."},
    });
    // Dutch. The slot count appears as a word, twaalf, in FileIsFullKey, as it does in every
    // table. No number is filled in at run time, so a different count means editing this text in
    // all fifteen tables.
    ui::addStrings("nl", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Waarschuwing"},
        {"NoHWKey", "Geen scanner gevonden. Sluit de scanner aan en start het programma opnieuw."},
        {"HWWarning", "De scanner reageert niet meer. Het programma wordt afgesloten; sluit de scanner opnieuw aan en start het opnieuw."},
        {"FileIsFullKey", "Alle twaalf plaatsen zijn vol."},
        {"SaveImageKey", "Sla de scans op voordat u er meer maakt."},
        {"ChooseDir", "Kies de map voor de scans"},
        {"Choose", "Kiezen"},
        {"OK", "OK"},
        {"SaveFailedKey", "Sommige scans konden niet worden opgeslagen. Ze blijven in de strook."},
    });
    // Polish. Keys are plain string literals, so a misspelt key in one table compiles without
    // complaint.
    ui::addStrings("pl", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Ostrzeżenie"},
        {"NoHWKey", "Nie znaleziono skanera. Podłącz skaner i uruchom program ponownie."},
        {"HWWarning", "Skaner przestał odpowiadać. Program zostanie zamknięty; podłącz ponownie skaner i uruchom program jeszcze raz."},
        {"FileIsFullKey", "Wszystkie dwanaście miejsc jest zajętych."},
        {"SaveImageKey", "Zapisz skany, zanim wykonasz kolejne."},
        {"ChooseDir", "Wybierz folder na skany"},
        {"Choose", "Wybierz"},
        {"OK", "OK"},
        {"SaveFailedKey", "Nie udało się zapisać niektórych skanów. Pozostają na pasku."},
    });
    // Portuguese. SaveFailedKey says unsaved scans stay in the strip, which matches
    // ScanCore::saveImage: it moves the scans it could not write to the front of the slots and
    // keeps them counted.
    ui::addStrings("pt", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Aviso"},
        {"NoHWKey", "Nenhum scanner encontrado. Ligue o scanner e inicie o programa novamente."},
        {"HWWarning", "O scanner deixou de responder. O programa será fechado; volte a ligar o scanner e inicie-o novamente."},
        {"FileIsFullKey", "As doze posições estão cheias."},
        {"SaveImageKey", "Guarde as digitalizações antes de fazer mais."},
        {"ChooseDir", "Escolha a pasta para as digitalizações"},
        {"Choose", "Escolher"},
        {"OK", "OK"},
        {"SaveFailedKey", "Não foi possível guardar algumas digitalizações. Permanecem na faixa."},
    });
    // Swedish. Each table lists its keys in the same order as the English one, which makes a
    // missing key easy to spot when tables are compared side by side.
    ui::addStrings("sv", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Varning"},
        {"NoHWKey", "Ingen skanner hittades. Anslut skannern och starta programmet igen."},
        {"HWWarning", "Skannern slutade svara. Programmet avslutas; anslut skannern igen och starta om programmet."},
        {"FileIsFullKey", "Alla tolv platser är fulla."},
        {"SaveImageKey", "Spara skanningarna innan du tar fler."},
        {"ChooseDir", "Välj mapp för skanningarna"},
        {"Choose", "Välj"},
        {"OK", "OK"},
        {"SaveFailedKey", "Vissa skanningar kunde inte sparas. De ligger kvar i remsan."},
    });
    // Bulgarian, the only table in Cyrillic script. In UTF-8 each of its letters takes more than
    // one byte, so these texts are longer in bytes than in characters.
    ui::addStrings("bg", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Предупреждение"},
        {"NoHWKey", "Не е открит скенер. Свържете скенера и стартирайте програмата отново."},
        {"HWWarning", "Скенерът спря да отговаря. Програмата ще се затвори; свържете отново скенера и я стартирайте пак."},
        {"FileIsFullKey", "Всичките дванадесет места са заети."},
        {"SaveImageKey", "Запазете сканираните изображения, преди да направите още."},
        {"ChooseDir", "Изберете папка за сканираните изображения"},
        {"Choose", "Избери"},
        {"OK", "OK"},
        {"SaveFailedKey", "Някои сканирани изображения не можаха да бъдат запазени. Те остават в лентата."},
    });
    // Czech. Close as it is to Slovak, it gets its own complete table; no table borrows entries
    // from another.
    ui::addStrings("cs", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Upozornění"},
        {"NoHWKey", "Skener nebyl nalezen. Připojte skener a spusťte program znovu."},
        {"HWWarning", "Skener přestal odpovídat. Program se ukončí; znovu připojte skener a spusťte jej znovu."},
        {"FileIsFullKey", "Všech dvanáct pozic je obsazeno."},
        {"SaveImageKey", "Před dalším skenováním uložte naskenované snímky."},
        {"ChooseDir", "Vyberte složku pro naskenované snímky"},
        {"Choose", "Vybrat"},
        {"OK", "OK"},
        {"SaveFailedKey", "Některé snímky nelze uložit. Zůstávají v pásu."},
    });
    ui::addStrings("da", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Advarsel"},
        {"NoHWKey", "Ingen scanner fundet. Tilslut scanneren, og start programmet igen."},
        {"HWWarning", "Scanneren svarer ikke længere. Programmet lukkes; tilslut scanneren igen, og start det igen."},
        {"FileIsFullKey", "Alle tolv pladser er fyldt."},
        {"SaveImageKey", "Gem scanningerne, før du tager flere."},
        {"ChooseDir", "Vælg mappen til scanningerne"},
        {"Choose", "Vælg"},
        {"OK", "OK"},
        {"SaveFailedKey", "Nogle scanninger kunne ikke gemmes. De bliver i strimlen."},
    });
    ui::addStrings("ro", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Avertisment"},
        {"NoHWKey", "Nu a fost găsit niciun scaner. Conectați scanerul și porniți din nou programul."},
        {"HWWarning", "Scanerul nu mai răspunde. Programul se va închide; reconectați scanerul și porniți-l din nou."},
        {"FileIsFullKey", "Toate cele douăsprezece poziții sunt ocupate."},
        {"SaveImageKey", "Salvați scanările înainte de a face altele."},
        {"ChooseDir", "Alegeți dosarul pentru scanări"},
        {"Choose", "Alegeți"},
        {"OK", "OK"},
        {"SaveFailedKey", "Unele scanări nu au putut fi salvate. Rămân în bandă."},
    });
    ui::addStrings("sk", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Upozornenie"},
        {"NoHWKey", "Skener sa nenašiel. Pripojte skener a spustite program znova."},
        {"HWWarning", "Skener prestal odpovedať. Program sa zatvorí; znova pripojte skener a spustite ho znova."},
        {"FileIsFullKey", "Všetkých dvanásť pozícií je obsadených."},
        {"SaveImageKey", "Pred ďalším skenovaním uložte naskenované snímky."},
        {"ChooseDir", "Vyberte priečinok pre naskenované snímky"},
        {"Choose", "Vybrať"},
        {"OK", "OK"},
        {"SaveFailedKey", "Niektoré snímky sa nepodarilo uložiť. Zostávajú v páse."},
    });
    // Slovene, the last table. A further language is one more call of the same shape, with its
    // code and all ten keys.
    ui::addStrings("sl", {
        {"AppNameKey", "Tollvane"},
        {"Warning", "Opozorilo"},
        {"NoHWKey", "Optičnega bralnika ni bilo mogoče najti. Priključite ga in znova zaženite program."},
        {"HWWarning", "Optični bralnik se ne odziva več. Program se bo zaprl; znova priključite bralnik in ponovno zaženite program."},
        {"FileIsFullKey", "Vseh dvanajst mest je zasedenih."},
        {"SaveImageKey", "Shranite posnetke, preden naredite nove."},
        {"ChooseDir", "Izberite mapo za posnetke"},
        {"Choose", "Izberi"},
        {"OK", "OK"},
        {"SaveFailedKey", "Nekaterih posnetkov ni bilo mogoče shraniti. Ostanejo v traku."},
    });
}

}  // namespace tollvane::mac
