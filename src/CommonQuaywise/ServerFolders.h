#pragma once

#include <string>

namespace qw {

// The server's folder layout. The data folder is GetDataFolder(); the database folder and
// the backup root come from ServerConfig (which must exist for those) through the path
// translator, so that a Windows path works and nothing leads outside the server's
// folders (EPathRefused); the web server folder is beside the executable. No trailing
// separators. Paths that Windows clients use (shares) keep their backslashes.

std::string GetAccessDataFolder();      // DB.AccessDataPathname
std::string GetBackupRootFolder();      // DB.BackupFolder
std::string GetDataFilesFolder();       // data folder/Data Files
std::string GetUserFilesFolder();       // Data Files/UserFiles
std::string GetScriptsFolder();         // data folder/Scripts
std::string GetImagesFolder();          // Data Files/Images
std::string GetDocumentImagesFolder();  // Images/Documents
std::string GetProductImagesFolder();   // Images/Products and categories
std::string GetWebServerFolder();       // program folder/WebServer
std::string GetThemesFolder();          // WebServer/Themes
// "/ImagesRepository" as a URL path, else the folder in the web server folder.
std::string GetImagesRepositoryPath(bool asUrl);
// Backup root/Complete or /Partial, then the database kind's name.
std::string GetDBBackupFolder(bool complete);
std::string GetImagesBackupFolder();  // backup root/Images/kind name
// "\\<computer>\Torvanelle Quaywise Data\UpdatePack" for the clients.
std::string GetUpdatePackSharePath();
// The share's folder here: Data Files/UpdatePack.
std::string GetUpdatePackFolder();
// "Access", "SQLServer", "MySQL"; "Unknown" for any other kind.
const char* DBKindName(int dbType);

// One folder whose parent exists, made when missing (only the owner may enter it).
// Raises std::system_error when it cannot be made.
void CreateOneFolder(const std::string& path);

// The data-folder step of the engine start: the database folder is created (with its
// parents) when missing, and when that fails or the path is refused
// DB.AccessDataPathname goes back to the
// default folder and the configuration is saved (that folder is not created here). Then
// the images, product images, document images and user files folders are created when
// missing, each as one folder whose parent must already exist. Raises std::system_error
// when one of those cannot be made, or when the save fails.
void CreateServerDataFolders();

}  // namespace qw
