// Product state and the application-data folders where the maker's files live.
//
// Linux folders: the maker's machine-wide folder is the product key's
// "AppDataPath" value (machine registry, "SOFTWARE\Tarvex, Inc.\<product>")
// or the common application-data folder ($KYX_COMMON_APPDATA_DIR, default
// /etc/kyxservice), followed by "/Tarvex"; the product's folder adds the
// product name. The user's folder is W32Util_GetAppDataPath()
// ($XDG_CONFIG_HOME/Tarvex). All paths are UTF-8, new strings the caller frees.
// Any thread may call every function.
#ifndef KYX_LIB_MISC_APP_DATA_H_
#define KYX_LIB_MISC_APP_DATA_H_

// "Tarvex Orlenta Qiro"; not to be freed.
const char* ProductState_GetName();
// The product's folder name (the product name); not to be freed.
const char* ProductState_GetFolderName();
// "SOFTWARE\Tarvex, Inc.\<product name>" below the machine root; built once,
// not to be freed.
const char* ProductState_GetRegistryPath();

// The maker's machine-wide folder, created when missing; null when it cannot
// be found or created.
char* Util_GetCommonAppDataPath();
// That folder, '/' and fileName (the folder itself for null); nothing created.
char* Util_GetCommonAppDataFilePath(const char* fileName);
// The product's folder (created when missing), '/' and fileName; null when a
// folder is unavailable.
char* Util_GetProductAppDataFilePath(const char* fileName);
// The user's folder joined with fileName (File_PathJoin); null when the folder
// is unavailable.
char* Util_GetUserAppDataFilePath(const char* fileName);

#endif  // KYX_LIB_MISC_APP_DATA_H_
