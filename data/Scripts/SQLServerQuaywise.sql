-- QuaywiseServer database for SQL Server. Generated from the schema catalogue of the
-- server (src/datastore/SchemaCatalogue.cpp): change that, not this file.
-- The server replaces %DBName%, %Filename%, %LogFilename%, %SessionFilename% and
-- %QuaywiseDataFilename% before the script runs.
CREATE DATABASE [%DBName%]
ON PRIMARY (NAME = N'%DBName%', FILENAME = N'%Filename%'),
FILEGROUP [SessionsData] (NAME = N'%DBName%Session', FILENAME = N'%SessionFilename%'),
FILEGROUP [QuaywiseData] (NAME = N'%DBName%Data', FILENAME = N'%QuaywiseDataFilename%')
LOG ON (NAME = N'%DBName%_log', FILENAME = N'%LogFilename%')
GO
USE [%DBName%]
GO
CREATE TABLE [dbo].[Applications] (
  [IDApplication] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  [ExeName] nvarchar(255) NULL,
  [Parameters] nvarchar(255) NULL,
  [WorkDir] nvarchar(255) NULL,
  [FullScreen] bit NULL CONSTRAINT [DF_Applications_FullScreen] DEFAULT (0),
  [NoTaskBarOnTop] bit NULL CONSTRAINT [DF_Applications_NoTaskBarOnTop] DEFAULT (0),
  [MountImg] bit NULL CONSTRAINT [DF_Applications_MountImg] DEFAULT (0),
  [ImgFile] nvarchar(255) NULL,
  [ExtraMount] nvarchar(255) NULL,
  [ExtraUnMount] nvarchar(255) NULL,
  [WindowsClient] bit NULL CONSTRAINT [DF_Applications_WindowsClient] DEFAULT (0),
  [IDMenu] int NULL,
  CONSTRAINT [PK_Applications] PRIMARY KEY ([IDApplication])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[ApplicationsGroup] (
  [IDApplicationGroup] int IDENTITY(1,1) NOT NULL,
  [IDGroup] int NULL,
  [IDApplication] int NULL,
  [AutoRun] bit NULL CONSTRAINT [DF_ApplicationsGroup_AutoRun] DEFAULT (0),
  [ShowInMenu] bit NULL CONSTRAINT [DF_ApplicationsGroup_ShowInMenu] DEFAULT (0),
  [ExecLogout] bit NULL CONSTRAINT [DF_ApplicationsGroup_ExecLogout] DEFAULT (0),
  CONSTRAINT [PK_ApplicationsGroup] PRIMARY KEY ([IDApplicationGroup])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[ApplicationsRun] (
  [IDApplicationRun] int IDENTITY(1,1) NOT NULL,
  [IDApplication] int NULL,
  [IDUser] int NULL,
  [IDSession] int NULL,
  [IDWorkstation] int NULL,
  [Data] datetime NULL,
  [Execution] int NULL,
  [NAExeName] nvarchar(255) NULL,
  CONSTRAINT [PK_ApplicationsRun] PRIMARY KEY ([IDApplicationRun])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Bookmarks] (
  [IDBookmark] int IDENTITY(1,1) NOT NULL,
  [IDGroup] int NULL,
  [SiteDescription] nvarchar(255) NULL,
  [URL] nvarchar(255) NULL,
  CONSTRAINT [PK_Bookmarks] PRIMARY KEY ([IDBookmark])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Calls] (
  [IDCall] int IDENTITY(1,1) NOT NULL,
  [IDUser] int NULL,
  [IDSession] int NULL,
  [SMS] bit NULL CONSTRAINT [DF_Calls_SMS] DEFAULT (0),
  [TelephoneNumber] nvarchar(255) NULL,
  [ZoneCode] nvarchar(255) NULL,
  [ZoneName] nvarchar(255) NULL,
  [IDVoIPCarrier] int NULL,
  [CustomerCost] float NULL,
  [RoutingCost] float NULL,
  [StartDate] datetime NULL,
  [EndDate] datetime NULL,
  CONSTRAINT [PK_Calls] PRIMARY KEY ([IDCall])
) ON [QuaywiseData]
GO
CREATE INDEX [IX_Calls_IDUser] ON [dbo].[Calls] ([IDUser]) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[CheckoutOperations] (
  [IDCheckoutOperation] int IDENTITY(1,1) NOT NULL,
  [IDCheckoutOperationType] int NULL,
  [IDUser] int NULL,
  [PaymentMode] int NULL,
  [Description] nvarchar(255) NULL,
  [Data] datetime NULL,
  [CheckoutIN] money NULL,
  [CheckoutOUT] money NULL,
  [IDOperator] int NULL,
  CONSTRAINT [PK_CheckoutOperations] PRIMARY KEY ([IDCheckoutOperation])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[CheckoutOperationTypes] (
  [IDCheckoutOperationType] int NOT NULL,
  [Description] nvarchar(255) NULL,
  CONSTRAINT [PK_CheckoutOperationTypes] PRIMARY KEY ([IDCheckoutOperationType])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[DailyRatePlans] (
  [IDDailyRatePlan] int IDENTITY(1,1) NOT NULL,
  [IDWeeklyRatePlan] int NULL,
  [DayOfWeek] int NULL,
  [Constant] bit NULL CONSTRAINT [DF_DailyRatePlans_Constant] DEFAULT (0),
  [IDConstantRate] int NULL,
  [IDOutofStepRate] int NULL,
  CONSTRAINT [PK_DailyRatePlans] PRIMARY KEY ([IDDailyRatePlan])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[DayHourRanges] (
  [IDDayHourRange] int IDENTITY(1,1) NOT NULL,
  [IDDailyRatePlan] int NULL,
  [FromHour] datetime NULL,
  [ToHour] datetime NULL,
  [IDRate] int NULL,
  CONSTRAINT [PK_DayHourRanges] PRIMARY KEY ([IDDayHourRange])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[DocumentTypes] (
  [IDDocumentType] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  CONSTRAINT [PK_DocumentTypes] PRIMARY KEY ([IDDocumentType])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[EnabledPorts] (
  [IDEnabledPort] int IDENTITY(1,1) NOT NULL,
  [IDGroup] int NULL,
  [PortNumber] int NULL,
  [Description] nvarchar(255) NULL,
  [TCP] bit NULL CONSTRAINT [DF_EnabledPorts_TCP] DEFAULT (0),
  [UDP] bit NULL CONSTRAINT [DF_EnabledPorts_UDP] DEFAULT (0),
  CONSTRAINT [PK_EnabledPorts] PRIMARY KEY ([IDEnabledPort])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[FilterKeywords] (
  [IDFilterKeyword] int IDENTITY(1,1) NOT NULL,
  [IDGroup] int NULL,
  [Keyword] nvarchar(255) NULL,
  [Scope] nvarchar(255) NULL,
  CONSTRAINT [PK_FilterKeywords] PRIMARY KEY ([IDFilterKeyword])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[FlatRates] (
  [IDFlatRate] int IDENTITY(1,1) NOT NULL,
  [IDWeeklyRatePlan] int NULL,
  [Description] nvarchar(255) NULL,
  [Days] int NULL,
  [Cost] float NULL,
  [AllowSale] bit NULL CONSTRAINT [DF_FlatRates_AllowSale] DEFAULT (0),
  CONSTRAINT [PK_FlatRates] PRIMARY KEY ([IDFlatRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Groups] (
  [IDGroup] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  [HomePage] nvarchar(255) NULL,
  [ShowIEAddressBar] bit NULL CONSTRAINT [DF_Groups_ShowIEAddressBar] DEFAULT (0),
  [ShowIEMenu] bit NULL CONSTRAINT [DF_Groups_ShowIEMenu] DEFAULT (0),
  [ShowCommandBar] bit NULL CONSTRAINT [DF_Groups_ShowCommandBar] DEFAULT (0),
  [ShowPrintButton] bit NULL CONSTRAINT [DF_Groups_ShowPrintButton] DEFAULT (0),
  [EnableRightbutton] bit NULL CONSTRAINT [DF_Groups_EnableRightbutton] DEFAULT (0),
  [DisableExternalLink] bit NULL CONSTRAINT [DF_Groups_DisableExternalLink] DEFAULT (0),
  [EnableDesktop] bit NULL CONSTRAINT [DF_Groups_EnableDesktop] DEFAULT (0),
  [CloseNonAuthorizedApplication] bit NULL CONSTRAINT [DF_Groups_CloseNonAuthorizedApplication] DEFAULT (0),
  [EnabledDrive] int NULL,
  [EnabledFloppy] bit NULL CONSTRAINT [DF_Groups_EnabledFloppy] DEFAULT (0),
  [EnableCD] bit NULL CONSTRAINT [DF_Groups_EnableCD] DEFAULT (0),
  [EnableHD] bit NULL CONSTRAINT [DF_Groups_EnableHD] DEFAULT (0),
  [EnableRemovableDisk] bit NULL CONSTRAINT [DF_Groups_EnableRemovableDisk] DEFAULT (0),
  [EnableDriveByType] bit NULL CONSTRAINT [DF_Groups_EnableDriveByType] DEFAULT (0),
  [CreateUserDrive] bit NULL CONSTRAINT [DF_Groups_CreateUserDrive] DEFAULT (0),
  [ClearUserDrive] bit NULL CONSTRAINT [DF_Groups_ClearUserDrive] DEFAULT (0),
  [MessagesMenu] bit NULL CONSTRAINT [DF_Groups_MessagesMenu] DEFAULT (0),
  [OrdersMenu] bit NULL CONSTRAINT [DF_Groups_OrdersMenu] DEFAULT (0),
  [FileManagerMenu] bit NULL CONSTRAINT [DF_Groups_FileManagerMenu] DEFAULT (0),
  [PayPalMenu] bit NULL CONSTRAINT [DF_Groups_PayPalMenu] DEFAULT (0),
  [PrepaidRechargesMenu] bit NULL CONSTRAINT [DF_Groups_PrepaidRechargesMenu] DEFAULT (0),
  [SendSMSMenu] bit NULL CONSTRAINT [DF_Groups_SendSMSMenu] DEFAULT (0),
  [PreferencesMenu] bit NULL CONSTRAINT [DF_Groups_PreferencesMenu] DEFAULT (0),
  [UsePortFilter] bit NULL CONSTRAINT [DF_Groups_UsePortFilter] DEFAULT (0),
  [UrlFilterType] int NULL,
  [UrlFilter] nvarchar(max) NULL,
  [IPFilterType] int NULL,
  [IPFilter] nvarchar(max) NULL,
  [UseKeywordsFilter] bit NULL CONSTRAINT [DF_Groups_UseKeywordsFilter] DEFAULT (0),
  [FilterMinKeywords] int NULL,
  [LimitUploadBand] bit NULL CONSTRAINT [DF_Groups_LimitUploadBand] DEFAULT (0),
  [UploadBand] int NULL,
  [LimitDownloadBand] bit NULL CONSTRAINT [DF_Groups_LimitDownloadBand] DEFAULT (0),
  [DownloadBand] int NULL,
  [UseLoginPasswordAuth] bit NULL CONSTRAINT [DF_Groups_UseLoginPasswordAuth] DEFAULT (0),
  [UseSmartCardAuth] bit NULL CONSTRAINT [DF_Groups_UseSmartCardAuth] DEFAULT (0),
  [UseMACCADDRESAuth] bit NULL CONSTRAINT [DF_Groups_UseMACCADDRESAuth] DEFAULT (0),
  [LoginPasswordFromMACCADDRESS] bit NULL CONSTRAINT [DF_Groups_LoginPasswordFromMACCADDRESS] DEFAULT (0),
  [AutoReconection] bit NULL CONSTRAINT [DF_Groups_AutoReconection] DEFAULT (0),
  [AutoReconectionLimit] int NULL,
  [ShowAlertLoginWorkstations] bit NULL CONSTRAINT [DF_Groups_ShowAlertLoginWorkstations] DEFAULT (0),
  [IDAlertLoginWorkstations] int NULL,
  [ShowAlertBackgroundWorkstations] bit NULL CONSTRAINT [DF_Groups_ShowAlertBackgroundWorkstations] DEFAULT (0),
  [IDAlertBackgroundWorkstations] int NULL,
  [ShowAlertLoginWIFIWorkstations] bit NULL CONSTRAINT [DF_Groups_ShowAlertLoginWIFIWorkstations] DEFAULT (0),
  [IDAlertLoginWIFI] int NULL,
  CONSTRAINT [PK_Groups] PRIMARY KEY ([IDGroup])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Locations] (
  [IDLocation] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  [Enabled] bit NULL CONSTRAINT [DF_Locations_Enabled] DEFAULT (0),
  [DeviceType] int NULL,
  [NASIdentifier] nvarchar(255) NULL,
  [LocalLan] bit NULL CONSTRAINT [DF_Locations_LocalLan] DEFAULT (0),
  [StaticIP] bit NULL CONSTRAINT [DF_Locations_StaticIP] DEFAULT (0),
  [Hostname] nvarchar(255) NULL,
  [Username] nvarchar(255) NULL,
  [Password] nvarchar(255) NULL,
  [HostsAllowed] nvarchar(max) NULL,
  [EthInterface] nvarchar(255) NULL,
  [Address] nvarchar(255) NULL,
  [City] nvarchar(255) NULL,
  [SeparateLanWiFi] bit NULL CONSTRAINT [DF_Locations_SeparateLanWiFi] DEFAULT (1),
  [DefaultHotspotInterface] bit NULL CONSTRAINT [DF_Locations_DefaultHotspotInterface] DEFAULT (0),
  [IP3] int NULL CONSTRAINT [DF_Locations_IP3] DEFAULT (50),
  CONSTRAINT [PK_Locations] PRIMARY KEY ([IDLocation])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[MacAddressWhiteList] (
  [IDMacAddressWhiteList] int IDENTITY(1,1) NOT NULL,
  [MacAddress] nvarchar(255) NULL,
  CONSTRAINT [PK_MacAddressWhiteList] PRIMARY KEY ([IDMacAddressWhiteList])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Managers] (
  [IDManager] int IDENTITY(1,1) NOT NULL,
  [HostName] nvarchar(255) NULL,
  [MacAddress] nvarchar(255) NULL,
  [LastIamAliveSent] datetime NULL,
  CONSTRAINT [PK_Managers] PRIMARY KEY ([IDManager])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[OperationsOperatorsGroups] (
  [IDOperation] int IDENTITY(1,1) NOT NULL,
  [IDOperatorsGroup] int NULL,
  [OperationCode] int NULL,
  CONSTRAINT [PK_OperationsOperatorsGroups] PRIMARY KEY ([IDOperation])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Operators] (
  [IDOperator] int IDENTITY(1,1) NOT NULL,
  [Login] nvarchar(255) NULL,
  [Password] nvarchar(255) NULL,
  [Name] nvarchar(255) NULL,
  [LastName] nvarchar(255) NULL,
  [EMail] nvarchar(255) NULL,
  [IDOperatorsGroup] int NULL,
  [LastChangePassword] datetime NULL,
  CONSTRAINT [PK_Operators] PRIMARY KEY ([IDOperator])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[OperatorsGroups] (
  [IDOperatorsGroup] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  CONSTRAINT [PK_OperatorsGroups] PRIMARY KEY ([IDOperatorsGroup])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[OperatorsSessions] (
  [IDOperatorSession] int IDENTITY(1,1) NOT NULL,
  [IDOperator] int NULL,
  [StartDate] datetime NULL,
  [EndDate] datetime NULL,
  CONSTRAINT [PK_OperatorsSessions] PRIMARY KEY ([IDOperatorSession])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[OrderedProducts] (
  [IDOrderedProduct] int IDENTITY(1,1) NOT NULL,
  [IDOrder] int NULL,
  [IdProduct] int NULL,
  [Quantity] int NULL,
  CONSTRAINT [PK_OrderedProducts] PRIMARY KEY ([IDOrderedProduct])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Orders] (
  [IDOrder] int IDENTITY(1,1) NOT NULL,
  [IDUser] int NULL,
  [Data] datetime NULL,
  [Host] nvarchar(255) NULL,
  [Note] nvarchar(max) NULL,
  [Total] float NULL,
  [Processed] bit NULL CONSTRAINT [DF_Orders_Processed] DEFAULT (0),
  [Settled] bit NULL CONSTRAINT [DF_Orders_Settled] DEFAULT (0),
  CONSTRAINT [PK_Orders] PRIMARY KEY ([IDOrder])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[ParametersAlignmentProcedures] (
  [IDParametersAlignmentProcedure] int IDENTITY(1,1) NOT NULL,
  [NavigationMode] int NULL,
  [Relation] int NULL,
  [Balance] float NULL,
  [AvailableMB] int NULL,
  [AvailableTime] datetime NULL,
  [ExpiryDate] datetime NULL,
  [Language] int NULL,
  [IDWorkstationRatePlan] int NULL,
  [IDVoIPRatePlan] int NULL,
  [IDWIFIRatePlan] int NULL,
  [IDGroup] int NULL,
  [Enabled] int NULL,
  [WIFIAccess] int NULL,
  [NavigationModeNew] int NULL,
  [BalanceNew] float NULL,
  [AvailableMBNew] int NULL,
  [AvailableTimeNew] datetime NULL,
  [ExpiryDateNew] datetime NULL,
  [LanguageNew] int NULL,
  [IDWorkstationRatePlanNew] int NULL,
  [IDVoIPRatePlanNew] int NULL,
  [IDWIFIRatePlanNew] int NULL,
  [IDGroupNew] int NULL,
  [EnabledNew] int NULL,
  [WIFIAccessNew] int NULL,
  [DisableWiFIAccessNew] int NULL,
  CONSTRAINT [PK_ParametersAlignmentProcedures] PRIMARY KEY ([IDParametersAlignmentProcedure])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[PaymentNotifications] (
  [IDPaymentNotification] int IDENTITY(1,1) NOT NULL,
  [TxnId] nvarchar(255) NULL,
  [Login] nvarchar(255) NULL,
  [Amount] money NULL,
  [Received] datetime NULL,
  CONSTRAINT [PK_PaymentNotifications] PRIMARY KEY ([IDPaymentNotification])
) ON [QuaywiseData]
GO
CREATE INDEX [IX_PaymentNotifications_TxnId] ON [dbo].[PaymentNotifications] ([TxnId]) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[PrepaidRecharges] (
  [IDPrepaidRecharge] int IDENTITY(1,1) NOT NULL,
  [Code] nvarchar(255) NULL,
  [Amount] float NULL,
  [ExpiryDate] datetime NULL,
  [UseDate] datetime NULL,
  [Sold] bit NULL CONSTRAINT [DF_PrepaidRecharges_Sold] DEFAULT (0),
  [IDUser] int NULL,
  CONSTRAINT [PK_PrepaidRecharges] PRIMARY KEY ([IDPrepaidRecharge])
) ON [QuaywiseData]
GO
CREATE INDEX [IX_PrepaidRecharges_Code] ON [dbo].[PrepaidRecharges] ([Code]) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[PrintersRates] (
  [IDPrinterRate] int IDENTITY(1,1) NOT NULL,
  [IDRate] int NULL,
  [PrinterName] nvarchar(255) NULL,
  [PagePrintPrice] float NULL,
  [BWPagePrintPrice] float NULL,
  CONSTRAINT [PK_PrintersRates] PRIMARY KEY ([IDPrinterRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Prints] (
  [IDPrint] int IDENTITY(1,1) NOT NULL,
  [IDUser] int NULL,
  [IDSession] int NULL,
  [Pages] int NULL,
  [Printer] nvarchar(255) NULL,
  [Host] nvarchar(255) NULL,
  [Document] nvarchar(255) NULL,
  [JobID] nvarchar(255) NULL,
  [Data] datetime NULL,
  [ChargedCost] float NULL,
  [ColorPrinting] bit NULL CONSTRAINT [DF_Prints_ColorPrinting] DEFAULT (0),
  CONSTRAINT [PK_Prints] PRIMARY KEY ([IDPrint])
) ON [QuaywiseData]
GO
CREATE INDEX [IX_Prints_IDUser] ON [dbo].[Prints] ([IDUser]) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[ProductCategories] (
  [IDProductCategory] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  CONSTRAINT [PK_ProductCategories] PRIMARY KEY ([IDProductCategory])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Products] (
  [IdProduct] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  [Price] float NULL,
  [IDProductCategory] int NULL,
  CONSTRAINT [PK_Products] PRIMARY KEY ([IdProduct])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[RangeSteps] (
  [IDRangeStep] int IDENTITY(1,1) NOT NULL,
  [IDRate] int NULL,
  [UpToMinutes] int NULL,
  [Cost] float NULL,
  CONSTRAINT [PK_RangeSteps] PRIMARY KEY ([IDRangeStep])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Rates] (
  [IDRate] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  [ConnectionCharge] float NULL,
  [HourlyCost] float NULL,
  [TypeBySteps] bit NULL CONSTRAINT [DF_Rates_TypeBySteps] DEFAULT (0),
  [HourlyCostBeyondBands] float NULL,
  [PrintPageCost] float NULL,
  [RateUniquePrinting] bit NULL CONSTRAINT [DF_Rates_RateUniquePrinting] DEFAULT (0),
  [BWCostPrintPage] float NULL,
  [SMSCost] float NULL,
  CONSTRAINT [PK_Rates] PRIMARY KEY ([IDRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[ReceiptEntries] (
  [IDReceiptEntry] int IDENTITY(1,1) NOT NULL,
  [IDReceipt] int NULL,
  [Description] nvarchar(255) NULL,
  [Quantity] float NULL,
  [Amount] money NULL,
  CONSTRAINT [PK_ReceiptEntries] PRIMARY KEY ([IDReceiptEntry])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Receipts] (
  [IDReceipt] int IDENTITY(1,1) NOT NULL,
  [Data] datetime NULL,
  [TaxRate1] float NULL,
  [TaxRate2] float NULL,
  [ReceiptNumber] int NULL,
  CONSTRAINT [PK_Receipts] PRIMARY KEY ([IDReceipt])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[ScheduledTasks] (
  [IDScheduledTask] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  [TaskType] int NULL,
  [Enabled] bit NULL CONSTRAINT [DF_ScheduledTasks_Enabled] DEFAULT (0),
  [ScheduleType] int NULL,
  [StartTime] datetime NULL,
  [ScheduleEachDayOfWeek] nvarchar(255) NULL,
  [ScheduleEachDayOfMonth] nvarchar(255) NULL,
  [ScheduleEachDay] int NULL,
  [RepeatTask] bit NULL CONSTRAINT [DF_ScheduledTasks_RepeatTask] DEFAULT (0),
  [RepeatEachUseMinOrHour] bit NULL CONSTRAINT [DF_ScheduledTasks_RepeatEachUseMinOrHour] DEFAULT (0),
  [RepeatEachMinOrHour] int NULL,
  [RepeatUntil] datetime NULL,
  [OneTimeExecutionDate] datetime NULL,
  [DataExtraFields] nvarchar(max) NULL,
  [LastExecution] datetime NULL,
  [NextPlannedExecution] datetime NULL,
  [LastResult] nvarchar(255) NULL,
  CONSTRAINT [PK_ScheduledTasks] PRIMARY KEY ([IDScheduledTask])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Servers] (
  [IDServer] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  [Address] nvarchar(255) NULL,
  [Code] nvarchar(255) NULL,
  CONSTRAINT [PK_Servers] PRIMARY KEY ([IDServer])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Sessions] (
  [IDSession] int IDENTITY(1,1) NOT NULL,
  [IDUser] int NULL,
  [StartDate] datetime NULL,
  [EndDate] datetime NULL,
  [MacAddress] nvarchar(255) NULL,
  [Host] nvarchar(255) NULL,
  [ComputerName] nvarchar(255) NULL,
  [SessionType] int NULL,
  [OpenedSession] bit NULL CONSTRAINT [DF_Sessions_OpenedSession] DEFAULT (0),
  [Cost] float NULL,
  [Log] nvarchar(max) NULL,
  CONSTRAINT [PK_Sessions] PRIMARY KEY ([IDSession])
) ON [SessionsData]
GO
CREATE INDEX [IX_Sessions_IDUser] ON [dbo].[Sessions] ([IDUser]) ON [SessionsData]
GO
CREATE INDEX [IX_Sessions_MacAddress] ON [dbo].[Sessions] ([MacAddress]) ON [SessionsData]
GO
CREATE TABLE [dbo].[TimeRates] (
  [IDTimeRate] int IDENTITY(1,1) NOT NULL,
  [IDWeeklyRatePlan] int NULL,
  [Description] nvarchar(255) NULL,
  [Minutes] int NULL,
  [Cost] float NULL,
  [Limit] int NULL,
  [Duration] int NULL,
  [AllowSale] bit NULL CONSTRAINT [DF_TimeRates_AllowSale] DEFAULT (0),
  CONSTRAINT [PK_TimeRates] PRIMARY KEY ([IDTimeRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[TrafficRates] (
  [IDTrafficRate] int IDENTITY(1,1) NOT NULL,
  [IDWeeklyRatePlan] int NULL,
  [Description] nvarchar(255) NULL,
  [Mb] int NULL,
  [Cost] float NULL,
  [Limit] int NULL,
  [Duration] int NULL,
  [AllowSale] bit NULL CONSTRAINT [DF_TrafficRates_AllowSale] DEFAULT (0),
  CONSTRAINT [PK_TrafficRates] PRIMARY KEY ([IDTrafficRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[UserAlerts] (
  [IDUserAlert] int IDENTITY(1,1) NOT NULL,
  [Html] nvarchar(max) NULL,
  [Width] int NULL,
  [Height] int NULL,
  [FullScreen] bit NULL CONSTRAINT [DF_UserAlerts_FullScreen] DEFAULT (0),
  CONSTRAINT [PK_UserAlerts] PRIMARY KEY ([IDUserAlert])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[UserFiles] (
  [IDUserFile] int IDENTITY(1,1) NOT NULL,
  [StartingFile] nvarchar(255) NULL,
  [FileToLoad] nvarchar(255) NULL,
  [FileOnClient] nvarchar(255) NULL,
  [Upgradable] bit NULL CONSTRAINT [DF_UserFiles_Upgradable] DEFAULT (0),
  CONSTRAINT [PK_UserFiles] PRIMARY KEY ([IDUserFile])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[UserFilesGroup] (
  [IDUserFileGroup] int IDENTITY(1,1) NOT NULL,
  [IDUserFile] int NULL,
  [IDGroup] int NULL,
  CONSTRAINT [PK_UserFilesGroup] PRIMARY KEY ([IDUserFileGroup])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[UserRegistryKeys] (
  [IDUserRegistryKey] int IDENTITY(1,1) NOT NULL,
  [RegKeyClient] nvarchar(255) NULL,
  [Upgradable] bit NULL CONSTRAINT [DF_UserRegistryKeys_Upgradable] DEFAULT (0),
  [KeyDataType] int NULL,
  [KeyDataDWORD] nvarchar(255) NULL,
  [KeyDataString] nvarchar(max) NULL,
  [KeyDataBinary] nvarchar(max) NULL,
  [KeyDataExpandString] nvarchar(max) NULL,
  CONSTRAINT [PK_UserRegistryKeys] PRIMARY KEY ([IDUserRegistryKey])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[UserRegistryKeysGroup] (
  [IDUserRegistryKeyGroup] int IDENTITY(1,1) NOT NULL,
  [IDUserRegistryKey] int NULL,
  [IDGroup] int NULL,
  CONSTRAINT [PK_UserRegistryKeysGroup] PRIMARY KEY ([IDUserRegistryKeyGroup])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[UserRegistryKeysValues] (
  [IDUserRegistryKeyValue] int IDENTITY(1,1) NOT NULL,
  [IDUser] int NULL,
  [IDUserRegistryKey] int NULL,
  [KeyDataValue] nvarchar(max) NULL,
  CONSTRAINT [PK_UserRegistryKeysValues] PRIMARY KEY ([IDUserRegistryKeyValue])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Users] (
  [IDUser] int IDENTITY(1,1) NOT NULL,
  [Login] nvarchar(255) NULL,
  [Password] nvarchar(255) NULL,
  [PasswordMD5] nvarchar(255) NULL,
  [Name] nvarchar(255) NULL,
  [LastName] nvarchar(255) NULL,
  [Address] nvarchar(255) NULL,
  [ZIPCODE] nvarchar(255) NULL,
  [City] nvarchar(255) NULL,
  [Province] nvarchar(255) NULL,
  [Country] nvarchar(255) NULL,
  [Telephone] nvarchar(255) NULL,
  [MobilePhone] nvarchar(255) NULL,
  [EMail] nvarchar(255) NULL,
  [BornDate] datetime NULL,
  [IDDocumentType] int NULL,
  [DocumentIssuedBy] nvarchar(255) NULL,
  [DocumentNumber] nvarchar(255) NULL,
  [Language] int NULL,
  [CreationDate] datetime NULL,
  [RegisteredBySMS] bit NULL CONSTRAINT [DF_Users_RegisteredBySMS] DEFAULT (0),
  [TermsOfUseAccepted] bit NULL CONSTRAINT [DF_Users_TermsOfUseAccepted] DEFAULT (0),
  [ClearChoiceDriveUser] int NULL CONSTRAINT [DF_Users_ClearChoiceDriveUser] DEFAULT (0),
  [Note] nvarchar(max) NULL,
  [UserType] int NULL,
  [Disabled] bit NULL CONSTRAINT [DF_Users_Disabled] DEFAULT (0),
  [Logged] bit NULL CONSTRAINT [DF_Users_Logged] DEFAULT (0),
  [Sold] bit NULL CONSTRAINT [DF_Users_Sold] DEFAULT (0),
  [TicketExpiration] datetime NULL,
  [AccountWithExpiration] bit NULL CONSTRAINT [DF_Users_AccountWithExpiration] DEFAULT (0),
  [AccountExpiration] datetime NULL,
  [MACAddress] nvarchar(255) NULL,
  [IDGroup] int NULL,
  [IDKioskGroup] int NULL,
  [IDWeeklyRatePlan] int NULL,
  [IDWIFIWeeklyRatePlan] int NULL,
  [IDVoIPWeeklyRatePlan] int NULL,
  [WIFIAccess] bit NULL CONSTRAINT [DF_Users_WIFIAccess] DEFAULT (0),
  [DisableWIFIPostPaid] bit NULL CONSTRAINT [DF_Users_DisableWIFIPostPaid] DEFAULT (0),
  [NavigationMode] int NULL,
  [Balance] float NULL,
  [AvailableTime] datetime NULL,
  [AvailableKB] int NULL,
  [FlatStartingDate] datetime NULL,
  [FlatEndDate] datetime NULL,
  [IDCurrentSubscription] int NULL,
  [SubscriptionWithExpiration] bit NULL CONSTRAINT [DF_Users_SubscriptionWithExpiration] DEFAULT (0),
  [LastCreditDateReset] datetime NULL,
  [Transfer] bit NULL CONSTRAINT [DF_Users_Transfer] DEFAULT (0),
  [TransfersLog] nvarchar(max) NULL,
  CONSTRAINT [PK_Users] PRIMARY KEY ([IDUser])
) ON [QuaywiseData]
GO
CREATE INDEX [IX_Users_Login] ON [dbo].[Users] ([Login]) ON [QuaywiseData]
GO
CREATE INDEX [IX_Users_MACAddress] ON [dbo].[Users] ([MACAddress]) ON [QuaywiseData]
GO
CREATE INDEX [IX_Users_MobilePhone] ON [dbo].[Users] ([MobilePhone]) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[VoIPCarrier] (
  [IDVoIPCarrier] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  [Address] nvarchar(255) NULL,
  [Port] int NULL,
  [UserName] nvarchar(255) NULL,
  [Password] nvarchar(255) NULL,
  [Default] bit NULL CONSTRAINT [DF_VoIPCarrier_Default] DEFAULT (0),
  CONSTRAINT [PK_VoIPCarrier] PRIMARY KEY ([IDVoIPCarrier])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[VoIPCarrierRates] (
  [IDVoIPCarrierRate] int IDENTITY(1,1) NOT NULL,
  [IDVoIPCarrier] int NULL,
  [ZoneCode] nvarchar(255) NULL,
  [ZoneName] nvarchar(255) NULL,
  [RateType] int NULL,
  [ResponseCharge] float NULL,
  [MinutCost] float NULL,
  [StepCost] float NULL,
  [StepDuration] int NULL,
  [Profit] float NULL,
  CONSTRAINT [PK_VoIPCarrierRates] PRIMARY KEY ([IDVoIPCarrierRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[VoIPDailyRatePlans] (
  [IDVoIPDailyRatePlans] int IDENTITY(1,1) NOT NULL,
  [IDVoIPWeeklyRatePlan] int NULL,
  [DayOfWeek] int NULL,
  [IDVoIPRate] int NULL,
  CONSTRAINT [PK_VoIPDailyRatePlans] PRIMARY KEY ([IDVoIPDailyRatePlans])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[VoIPRates] (
  [IDVoIPRate] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  CONSTRAINT [PK_VoIPRates] PRIMARY KEY ([IDVoIPRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[VoIPWeeklyRatePlans] (
  [IDVoipWeeklyRatePlan] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  [Constant] bit NULL CONSTRAINT [DF_VoIPWeeklyRatePlans_Constant] DEFAULT (0),
  [IDVoIPConstantRate] int NULL,
  CONSTRAINT [PK_VoIPWeeklyRatePlans] PRIMARY KEY ([IDVoipWeeklyRatePlan])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[VoIPZoneRates] (
  [IDVoIPZoneRate] int IDENTITY(1,1) NOT NULL,
  [IDVoIPRate] int NULL,
  [ZoneCode] nvarchar(255) NULL,
  [ZoneName] nvarchar(255) NULL,
  [RateType] int NULL,
  [ResponseCharge] float NULL,
  [RoutingMode] int NULL,
  [IDVoIPCarrier] int NULL,
  [MinutCost] float NULL,
  [StepCost] float NULL,
  [StepDuration] int NULL,
  CONSTRAINT [PK_VoIPZoneRates] PRIMARY KEY ([IDVoIPZoneRate])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[WeeklyRatePlans] (
  [IDWeeklyRatePlan] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  [Constant] bit NULL CONSTRAINT [DF_WeeklyRatePlans_Constant] DEFAULT (0),
  [IDConstantRate] int NULL,
  CONSTRAINT [PK_WeeklyRatePlans] PRIMARY KEY ([IDWeeklyRatePlan])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[Workstations] (
  [IDWorkstation] int IDENTITY(1,1) NOT NULL,
  [ComputerName] nvarchar(255) NULL,
  [PublicHostName] nvarchar(255) NULL,
  [Alias] nvarchar(255) NULL,
  [MacAddress] nvarchar(255) NULL,
  [IP] nvarchar(255) NULL,
  [IDUser] int NULL,
  [IDSession] int NULL,
  [IDWorkstationType] int NULL,
  [ConncectionType] int NULL,
  [InfoFlags] int NULL,
  [LastIamAliveSent] datetime NULL,
  [SIPRegistrationExpiration] datetime NULL,
  [IDWeeklyRatePlan] int NULL,
  [IDGroup] int NULL,
  [IDKioskGroup] int NULL,
  CONSTRAINT [PK_Workstations] PRIMARY KEY ([IDWorkstation])
) ON [QuaywiseData]
GO
CREATE INDEX [IX_Workstations_ComputerName] ON [dbo].[Workstations] ([ComputerName]) ON [QuaywiseData]
GO
CREATE INDEX [IX_Workstations_IP] ON [dbo].[Workstations] ([IP]) ON [QuaywiseData]
GO
CREATE INDEX [IX_Workstations_IDUser] ON [dbo].[Workstations] ([IDUser]) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[WorkstationsMenu] (
  [IDMenuItem] int IDENTITY(1,1) NOT NULL,
  [Description] nvarchar(255) NULL,
  [IDParentMenuItem] int NULL,
  [PositionCode] int NULL,
  CONSTRAINT [PK_WorkstationsMenu] PRIMARY KEY ([IDMenuItem])
) ON [QuaywiseData]
GO
CREATE TABLE [dbo].[WorkstationTypes] (
  [IDWorkstationType] int IDENTITY(1,1) NOT NULL,
  [Name] nvarchar(255) NULL,
  [DeviceType] int NULL,
  [IconFile] nvarchar(255) NULL,
  CONSTRAINT [PK_WorkstationTypes] PRIMARY KEY ([IDWorkstationType])
) ON [QuaywiseData]
GO
